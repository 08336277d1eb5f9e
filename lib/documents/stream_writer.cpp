#include "documents/document.h"

namespace morl {

// The separator belongs to the start of every document after the first, so a caller that
// empties the sink between writes still finds it there.
void StreamWriter::write(const Document& doc) {
    if (wroteDocument_)
        sink_.append("---\n");
    sink_.append(normalisedForm(doc));
    wroteDocument_ = true;
}

} // namespace morl
