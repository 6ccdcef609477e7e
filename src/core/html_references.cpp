#include "html_references.h"

namespace ondrel {

// Placeholder until the table-driven decoder lands.
QString resolve_html_references(const QString &text)
{
    return text;
}

} // namespace ondrel
