/*
 * Checks that get_in_addr points into the structure it is given, at the IPv4 or IPv6 address
 * field, by comparing pointers and then reading the address back as text. The null case runs in a
 * child process, because the failed check aborts.
 */
#include "get_in_addr.h"

#include <arpa/inet.h>
#include <signal.h>
#include <string>

#include <gtest/gtest.h>

#include "child.h"

namespace
{

std::string text_of(struct sockaddr_storage *ss)
{
    // The IPv6 length also has room for the shorter IPv4 text.
    char buf[INET6_ADDRSTRLEN];
    struct sockaddr *sa = (struct sockaddr *)ss;
    // The family picks how the bytes are read, so callers set it first.
    if (inet_ntop(sa->sa_family, get_in_addr(sa), buf, sizeof buf) == NULL)
        return "(inet_ntop failed)";
    return buf;
}

} // namespace

TEST(GetInAddrTest, Ipv4GivesTheAddressField)
{
    struct sockaddr_storage ss = {};
    struct sockaddr_in *sin = (struct sockaddr_in *)&ss;
    sin->sin_family = AF_INET;
    sin->sin_port = htons(60000);
    inet_pton(AF_INET, "192.0.2.7", &sin->sin_addr);
    EXPECT_EQ(get_in_addr((struct sockaddr *)&ss), (void *)&sin->sin_addr);
    EXPECT_EQ(text_of(&ss), "192.0.2.7");
}

TEST(GetInAddrTest, Ipv6GivesTheAddressField)
{
    struct sockaddr_storage ss = {};
    struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)&ss;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(60000);
    inet_pton(AF_INET6, "2001:db8::1", &sin6->sin6_addr);
    EXPECT_EQ(get_in_addr((struct sockaddr *)&ss), (void *)&sin6->sin6_addr);
    EXPECT_EQ(text_of(&ss), "2001:db8::1");
}

TEST(GetInAddrTest, NullAddressFailsItsCheck)
{
    auto r = harness::run_in_child([] { get_in_addr(NULL); });
    EXPECT_EQ(r.status.signal, SIGABRT) << r.status.describe();
    // Searches for the report's tail only, leaving the file and line before it open.
    EXPECT_NE(r.err.find(": get_in_addr: Assertion `sa != NULL' failed.\n"), std::string::npos)
        << r.err;
}
