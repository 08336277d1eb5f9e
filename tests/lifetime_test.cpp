#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>

#include "documents/document.h"

namespace morl {
namespace {

// Connection threads may still be hashing while the daemon exits, so the hashing library must
// not be torn down by an exit handler of its own: after such a teardown the library refuses to
// start again, and every use of what it had set up is a use after free.
TEST(Lifetime, HashingStaysUsableWhileTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the library's first use, so it runs after any exit handler
            // that the library registers, as a thread still at work would.
            std::atexit([] {
                bool usable = OPENSSL_init_crypto(0, nullptr) == 1 && hashDoc("a").size() == 64;
                ::_exit(usable ? 0 : 3);
            });
            hashDoc("kind: file\nid: a\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace morl
