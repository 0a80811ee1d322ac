// get_in_addr as the object stages see it: nullptr text, full signature.
#define CHECK_SIGNATURE
#include "get_in_addr.h"

#include <signal.h>
#include <string>

#include <gtest/gtest.h>

#include "child.h"

TEST(GetInAddrSignatureTest, NullAddressFailsItsCheck)
{
    auto r = harness::run_in_child([] { get_in_addr(nullptr); });
    EXPECT_EQ(r.status.signal, SIGABRT) << r.status.describe();
    EXPECT_NE(r.err.find(": void* get_in_addr(sockaddr*): Assertion `sa != nullptr' failed.\n"),
              std::string::npos)
        << r.err;
}
