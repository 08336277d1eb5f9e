#include "server.h"

// Placeholder until the front end lands.
namespace morl {
void startServer() {}
void dispatchDocument(const Document&, std::string_view, Reply&) {}
} // namespace morl
