#!/usr/bin/env python3
"""Builds ../catalog.json, the legal document catalog compiled into the service, from the
Markdown sources in this folder. Run it after editing a document; the unit tests check that the
catalog matches its sources.

Markdown subset: "# " title (first line), "## " headings, "- " list items, paragraphs separated by
blank lines.
"""
import hashlib
import html
import json
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
DOCUMENTS = [
    ("terms", "kullanim-kosullari.md", "/tr/kullanim-kosullari"),
    ("privacy", "gizlilik-politikasi.md", "/tr/gizlilik-politikasi"),
    ("kvkk", "kvkk-aydinlatma-metni.md", "/tr/kvkk-aydinlatma-metni"),
    ("safety", "sorumluluk-bildirimi.md", "/tr/sorumluluk-bildirimi"),
]


def blocks(source):
    return [b for b in source.strip("\n").split("\n\n") if b.strip()]


def to_text(source):
    out = []
    for block in blocks(source):
        lines = [l[2:] if l.startswith(("# ", "- ")) else l[3:] if l.startswith("## ") else l
                 for l in block.split("\n")]
        out.append("\n".join(("• " + l) if orig.startswith("- ") else l
                             for l, orig in zip(lines, block.split("\n"))))
    return "\n\n".join(out) + "\n"


def to_html(source):
    out = ['<article lang="tr">']
    for block in blocks(source):
        lines = block.split("\n")
        if lines[0].startswith("# "):
            out.append("<h1>" + html.escape(lines[0][2:]) + "</h1>")
        elif lines[0].startswith("## "):
            out.append("<h2>" + html.escape(lines[0][3:]) + "</h2>")
        elif lines[0].startswith("- "):
            out.append("<ul>" + "".join("<li>" + html.escape(l[2:]) + "</li>" for l in lines)
                       + "</ul>")
        else:
            out.append("<p>" + html.escape(" ".join(lines)) + "</p>")
    out.append("</article>")
    return "\n".join(out) + "\n"


def main():
    documents = []
    for key, name, url in DOCUMENTS:
        raw = (HERE / name).read_bytes()
        source = raw.decode("utf-8")
        text = to_text(source)
        documents.append({
            "key": key,
            "locale": "tr",
            "version": "1.0-draft.1",
            "acceptanceRevision": "2026-10-17-preview-1",
            "effectiveAt": None,
            "publishedAt": None,
            "status": "draft",
            "canonicalUrl": url,
            "sourceFile": name,
            "sourceSha256": hashlib.sha256(raw).hexdigest(),
            "approvalReference": None,
            "title": source.split("\n", 1)[0][2:],
            "contentSha256": hashlib.sha256(text.encode("utf-8")).hexdigest(),
            "text": text,
            "html": to_html(source),
        })
    catalog = {"schemaVersion": 1, "documents": documents}
    (HERE.parent / "catalog.json").write_text(
        json.dumps(catalog, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
