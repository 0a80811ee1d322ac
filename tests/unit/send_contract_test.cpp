// The whole send's contract on both builds' implementations: each case of
// send_contract_cases.cpp over each implementation.
#include <gtest/gtest.h>

#include <signal.h>

#include <ostream>
#include <string>
#include <tuple>

#include "send_contract.h"

// An implementation shown by its name, not its address: the test list then
// reads the same from build to build.
static void PrintTo(const send_impl *impl, std::ostream *os)
{
    *os << impl->name;
}

namespace
{

class SendContractTest : public testing::TestWithParam<std::tuple<const send_impl *, int>>
{
};

// SIGPIPE held back for the case, as it would end a program that does not
// ignore it: one pending after the case was raised by the send.
bool raises_sigpipe(const send_impl &impl, const send_case &c, std::string *result)
{
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    struct sigaction dfl = {}, saved;
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &saved);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    *result = c.run(impl);
    sigset_t pending;
    sigpending(&pending);
    bool raised = sigismember(&pending, SIGPIPE);
    if (raised) {
        int sig;
        sigwait(&pipe, &sig);
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    sigaction(SIGPIPE, &saved, NULL);
    return raised;
}

TEST_P(SendContractTest, Keeps)
{
    const send_impl &impl = *std::get<0>(GetParam());
    const send_case &c = send_cases[std::get<1>(GetParam())];
    std::string result;
    EXPECT_FALSE(raises_sigpipe(impl, c, &result)) << "the send raised SIGPIPE";
    EXPECT_EQ(result, "");
}

std::string case_name(const testing::TestParamInfo<SendContractTest::ParamType> &info)
{
    return std::string(std::get<0>(info.param)->name) + "_" +
           send_cases[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, SendContractTest,
                         testing::Combine(testing::Values(&posix_send_impl, &wsa_send_impl),
                                          testing::Range(0, send_case_count)),
                         case_name);

} // namespace
