/*
 * Reads and writes the small SDDL subset described in security.hpp. parse_sddl splits the text
 * into O:, G: and D: sections. It hands owner and group to parse_sid and each parenthesised ACE to
 * parse_ace. parse_ace splits its six fields and passes them to parse_flags, parse_rights and
 * parse_sid. format_sddl goes the other way: it writes every SID in full and every mask in hex, so
 * the result parses back. The parsers refuse anything unrecognised with nullopt instead of
 * skipping it.
 */
#include "platform/security.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

namespace zelvo::platform {

namespace {

// Maps the two-letter aliases to full SIDs. Any other text must be "S-1-" followed by decimal
// parts, at most 184 characters in all; "s-1-5-18" fails because the prefix check is
// case-sensitive.
std::optional<std::string> parse_sid(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAliases = {{
      {"SY", sid::local_system},
      {"LS", sid::local_service},
      {"BA", sid::administrators},
      {"BU", sid::users},
      {"AU", sid::authenticated_users},
      {"WD", sid::everyone},
  }};
  for (const auto& [alias, value] : kAliases)
    if (text == alias) return std::string(value);
  // S-1-<authority>(-<sub-authority>)*, decimal parts only.
  if (!text.starts_with("S-1-") || text.size() > 184) return std::nullopt;
  // Each pass takes the text up to the next dash. An empty part rejects "S-1-" alone, a doubled
  // dash and a trailing dash: "S-1-5-" fails on its last, empty part.
  std::string_view rest = text.substr(4);
  while (true) {
    const auto dash = rest.find('-');
    const std::string_view part = rest.substr(0, dash);
    // A part holds 1 to 10 decimal digits, with no sign and no hex, so "S-1-5-1a" fails at 'a'.
    if (part.empty() || part.size() > 10) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  return std::string(text);
}

// Reads two-letter codes in any order. Empty text means no flags, a repeated code just sets its
// bit again, and an odd length fails. For example, "OIIO" gives kObjectInheritAce |
// kInheritOnlyAce.
std::optional<std::uint8_t> parse_flags(std::string_view text) {
  std::uint8_t flags = 0;
  if (text.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view f = text.substr(i, 2);
    if (f == "OI")
      flags |= kObjectInheritAce;
    else if (f == "CI")
      flags |= kContainerInheritAce;
    else if (f == "NP")
      flags |= kNoPropagateInheritAce;
    else if (f == "IO")
      flags |= kInheritOnlyAce;
    else if (f == "ID")
      flags |= kInheritedAce;
    else
      return std::nullopt;
  }
  return flags;
}

std::optional<std::uint32_t> parse_rights(std::string_view text) {
  // A hex mask is taken as is, so any 32-bit value can be given even where no letter code exists.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::uint32_t mask = 0;
    const auto digits = text.substr(2);
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mask, 16);
    // Everything after the prefix must be hex digits. "0x" alone fails, a stray character fails,
    // and a value past 32 bits fails because from_chars reports it out of range.
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
      return std::nullopt;
    return mask;
  }
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 8> kRights = {{
      {"FA", kFileAllAccess},
      {"FR", kFileGenericRead},
      {"FW", kFileGenericWrite},
      {"FX", kFileGenericExecute},
      {"GA", kGenericAll},
      {"GR", kGenericRead},
      {"GW", kGenericWrite},
      {"GX", kGenericExecute},
  }};
  std::uint32_t mask = 0;
  // Unlike flags, the rights field may not be empty. Letter codes combine: "GRGW" gives
  // kGenericRead | kGenericWrite, 0xC0000000.
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bool known = false;
    for (const auto& [name, value] : kRights) {
      if (text.substr(i, 2) == name) {
        mask |= value;
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return mask;
}

// "(type;flags;rights;object;inherit-object;sid)"
std::optional<Ace> parse_ace(std::string_view text) {
  // Splits the text between the parentheses into exactly six fields.
  std::array<std::string_view, 6> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto semi = text.find(';');
    // The first five fields must each end at a ';', and the sixth may hold none. "A;;GA;;SY" runs
    // out of separators at its fifth field; a seventh field leaves a ';' in the sixth.
    if ((semi == std::string_view::npos) != (i + 1 == fields.size())) return std::nullopt;
    fields[i] = text.substr(0, semi);
    if (semi != std::string_view::npos) text.remove_prefix(semi + 1);
  }
  Ace ace;
  if (fields[0] == "A")
    ace.type = kAccessAllowedAce;
  else if (fields[0] == "D")
    ace.type = kAccessDeniedAce;
  else
    return std::nullopt;
  // The fourth and fifth fields must be empty.
  if (!fields[3].empty() || !fields[4].empty()) return std::nullopt;
  const auto flags = parse_flags(fields[1]);
  const auto mask = parse_rights(fields[2]);
  auto sid_text = parse_sid(fields[5]);
  // All three parts are parsed before any is checked, and a failure in any one refuses the whole
  // ACE.
  if (!flags || !mask || !sid_text) return std::nullopt;
  ace.flags = *flags;
  ace.mask = *mask;
  ace.sid = std::move(*sid_text);
  return ace;
}

}  // namespace

// Reads sections in any order. Each section is a letter and ':', and runs to the start of the next
// section. Only O, G and D are accepted.
std::optional<SecurityDescriptor> parse_sddl(std::string_view sddl) {
  SecurityDescriptor sd;
  while (!sddl.empty()) {
    if (sddl.size() < 2 || sddl[1] != ':') return std::nullopt;
    const char section = sddl[0];
    sddl.remove_prefix(2);
    // A section runs until the next "X:" that starts a section (outside parentheses).
    std::size_t end = 0;
    int depth = 0;
    // For "O:BAG:BAD:P(...)", the body after "O:" stops at the G of "G:" and gives "BA". An 'O',
    // 'G', 'D' or 'S' followed by ':' ends a section only outside parentheses.
    while (end < sddl.size()) {
      const char c = sddl[end];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth == 0 && end + 1 < sddl.size() && sddl[end + 1] == ':' &&
          (c == 'O' || c == 'G' || c == 'D' || c == 'S'))
        break;
      ++end;
    }
    const std::string_view body = sddl.substr(0, end);
    sddl.remove_prefix(end);
    if (section == 'O' || section == 'G') {
      auto value = parse_sid(body);
      if (!value) return std::nullopt;
      (section == 'O' ? sd.owner : sd.group) = std::move(*value);
    } else if (section == 'D') {
      // A second D: section is refused, so "D:PD:P" fails.
      if (sd.dacl) return std::nullopt;
      std::string_view aces = body;
      // 'P' is recognised only at the very start of the DACL body.
      if (aces.starts_with('P')) {
        sd.dacl_protected = true;
        aces.remove_prefix(1);
      }
      std::vector<Ace> list;
      while (!aces.empty()) {
        // Nothing but another '(' may follow an ACE, so "D:junk" fails here.
        if (aces.front() != '(') return std::nullopt;
        // The first ')' closes the ACE, so ACE text can hold no parentheses.
        const auto close = aces.find(')');
        if (close == std::string_view::npos) return std::nullopt;
        auto ace = parse_ace(aces.substr(1, close - 1));
        if (!ace) return std::nullopt;
        list.push_back(std::move(*ace));
        aces.remove_prefix(close + 1);
      }
      // Even an empty body leaves a present, empty DACL, which denies all; a descriptor with no D:
      // section has no DACL at all.
      sd.dacl = std::move(list);
    } else {
      // An 'S' section, or any other letter, refuses the whole text.
      return std::nullopt;
    }
  }
  return sd;
}

// Writes owner, group, then DACL. An ACE allowing OI|CI kFileAllAccess to local system comes out
// as "(A;OICI;0x001F01FF;;;S-1-5-18)".
std::optional<std::string> format_sddl(const SecurityDescriptor& descriptor) {
  constexpr std::uint8_t kKnownFlags = kObjectInheritAce | kContainerInheritAce |
                                       kNoPropagateInheritAce | kInheritOnlyAce | kInheritedAce;
  std::string text;
  if (descriptor.owner) text += "O:" + *descriptor.owner;
  if (descriptor.group) text += "G:" + *descriptor.group;
  // Without a DACL only owner and group are written, so a descriptor with none of the three gives
  // an empty string.
  if (!descriptor.dacl) return text;
  text += "D:";
  if (descriptor.dacl_protected) text += "P";
  for (const Ace& ace : *descriptor.dacl) {
    if (ace.type != kAccessAllowedAce && ace.type != kAccessDeniedAce) return std::nullopt;
    // Checked per ACE while writing, so one unsupported ACE discards the whole text.
    if ((ace.flags & ~kKnownFlags) != 0 || !ace.sid.starts_with("S-1-")) return std::nullopt;
    text += ace.type == kAccessAllowedAce ? "(A;" : "(D;";
    // Flags are written in this fixed order, whatever order they had in the parsed text.
    for (const auto& [flag, name] : {std::pair{kObjectInheritAce, "OI"},
                                     {kContainerInheritAce, "CI"},
                                     {kNoPropagateInheritAce, "NP"},
                                     {kInheritOnlyAce, "IO"},
                                     {kInheritedAce, "ID"}})
      if ((ace.flags & flag) != 0) text += name;
    // "0x" and eight hex digits make 10 characters, plus the terminator, well within 16.
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%08X", static_cast<unsigned>(ace.mask));
    text += ";";
    text += mask;
    text += ";;;" + ace.sid + ")";
  }
  return text;
}

}  // namespace zelvo::platform
