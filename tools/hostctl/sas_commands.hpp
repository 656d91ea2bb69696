// hostctl's secure attention subcommands: the policy value and the SendSAS journal of the
// simulated machine.
#pragma once

#include <span>
#include <string>

#include "zelvo/common/error.hpp"

namespace zelvo::hostctl {

// `sas-policy`: {"present":false} or {"present":true,"type":4,"value":1,"allowsServices":true}
// ("data" in hexadecimal instead of "value" for anything but a 4-byte REG_DWORD).
Result<std::string> sas_policy(std::span<const std::string> args);

// `sas-policy-set dword N | string TEXT | delete | ensure`: writes the value as given (an
// operator may set any value, 2 or a string included), deletes it, or runs the enrollment's
// writer, which keeps what forbids services. Prints {"policy":"written"|"deleted"|"ensured"}.
Result<std::string> sas_policy_set(std::span<const std::string> args);

// `sas-journal`: {"calls":[...]}, the journal's lines in order.
Result<std::string> sas_journal(std::span<const std::string> args);

}  // namespace zelvo::hostctl
