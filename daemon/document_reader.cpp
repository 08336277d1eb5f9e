#include "document.h"

// Placeholder until the reader lands.
namespace morl {
struct DocumentReader::Impl {};
DocumentReader::DocumentReader(std::string_view) : impl_(std::make_unique<Impl>()) {}
DocumentReader::~DocumentReader() = default;
Result<std::optional<Document>> DocumentReader::read() { return Error{"yaml: not built yet"}; }
} // namespace morl
