#pragma once

#include <QString>

namespace ondrel {

// Resolves HTML character references (the full WHATWG named table, legacy names without
// ';', decimal and hex numerics with optional ';') in one pass, as the HTML tokenizer does
// in text content. The output is never resolved again.
QString resolve_html_references(const QString &text);

} // namespace ondrel
