// The programs whose table holds owning pointers: the factories and the
// objects' end at exit.  Included after object_cases.h, with HEAP_TEST
// naming these cases' suite (ChatNix5HeapTest); class_cases.h goes on with
// the programs whose objects are of a class for each role.
//
// This header replaces the global operator new and delete for the whole
// test executable; include it in one file only.
#ifndef CHAT_TESTS_OBJECT_HEAP_CASES_H
#define CHAT_TESTS_OBJECT_HEAP_CASES_H

#ifndef HEAP_TEST
#error "define HEAP_TEST, the suite of the heap cases (ChatNix5HeapTest), before including this"
#endif

static_assert(whitebox::gives_factories<Program>::value,
              "Program::factories(): every factory of the program, with its signature");
static_assert(Program::table == whitebox::Table::owning_pointers,
              "Program::table: these cases are of a table of owning pointers");

// The objects are deleted through unique_ptr, out of the test's reach, so
// each delete is watched instead: once watching is set (in a child), the
// delete of an object held in watched[i] writes the line "i", or, when
// probed[i] names a socket, "i open" or "i closed" as that socket is then.
// The delete comes after the object's destructor.  It writes straight to
// descriptor 1, so nothing allocates or waits in a buffer.
static const CONN *watched[CONNMAX];
static int probed[CONNMAX];
static bool watching;

static void note_delete(void *p)
{
    if (!watching || p == nullptr)
        return;
    for (int i = 0; i < CONNMAX; i++) {
        if (p != static_cast<const void *>(watched[i]))
            continue;
        char line[16] = {char('0' + i)};
        size_t len = 1;
        if (probed[i] >= 0) {
            const char *state = fcntl(probed[i], F_GETFD) != -1 ? " open" : " closed";
            memcpy(line + len, state, strlen(state));
            len += strlen(state);
        }
        line[len++] = '\n';
        ssize_t n = write(1, line, len);
        (void)n;
    }
}

// new is replaced alongside delete, so both ends are malloc and free.  The
// deletes stay out of line: inlined next to a new, g++ would take the free
// for a mismatch.
void *operator new(std::size_t n)
{
    if (void *p = malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

__attribute__((noinline)) void operator delete(void *p) noexcept
{
    note_delete(p);
    free(p);
}

__attribute__((noinline)) void operator delete(void *p, std::size_t) noexcept
{
    note_delete(p);
    free(p);
}

class HEAP_TEST : public PROGRAM_TEST
{
  protected:
    void SetUp() override
    {
        PROGRAM_TEST::SetUp();
        watching = false;
        for (const CONN *&w : watched)
            w = nullptr;
        for (int &fd : probed)
            fd = -1;
    }
};

// A factory takes the first empty entry, including one emptied since, and
// always with a new object; the eleventh call fails.
TEST_F(HEAP_TEST, FactoryFillsTheFirstEmptyEntryWithANewObject)
{
    for (const whitebox::Factory<CONN> &f : Program::factories()) {
        SCOPED_TRACE(f.function);
        ops::reset();
        CONN *a = f.make();
        CONN *b = f.make();
        ASSERT_NE(a, nullptr);
        EXPECT_NE(a, b);
        EXPECT_EQ(conn[0].get(), a);
        EXPECT_EQ(conn[1].get(), b);
        EXPECT_EQ(conn[2], nullptr);
        EXPECT_EQ(fields(a), fresh_fields);
        EXPECT_EQ(fields(b), fresh_fields);

        CONN *c = f.make();
        EXPECT_EQ(conn[2].get(), c);
        conn[1].reset();
        CONN *d = f.make();
        EXPECT_EQ(conn[1].get(), d);
        EXPECT_EQ(conn[2].get(), c) << "a taken entry was given again";

        for (int i = 3; i < CONNMAX; i++) {
            CONN *obj = f.make();
            EXPECT_EQ(conn[i].get(), obj);
        }
        auto r = run_in_child([&] {
            f.make();
            printf("returned\n"); // reached only if the call let it through
        });
        expect_check_abort(r, f.function, "0 && \"conn array full\"");
        EXPECT_EQ(r.out, "");
    }
}

// Entries 0, 2 and 3 hold objects, entry 1 is empty.
static void fill_with_a_gap()
{
    ops::new_client();
    ops::new_server();
    ops::new_client();
    ops::new_server();
    conn[1].reset();
    for (int i = 0; i < CONNMAX; i++)
        watched[i] = conn[i].get();
}

// Every way through exit() destroys the table: each object once, from the
// last entry to the first, the empty ones skipped.  The Windows line has
// ways of its own: the client's usual end, when its keyboard input ends,
// and the loop's, when Winsock refuses a wait on a handle that is no
// socket.
TEST_F(HEAP_TEST, ExitDeletesEachObjectOnceFromTheLastEntry)
{
    struct {
        const char *name;
        void (*end)();
        const char *said; // what standard error shows of it
    } const ways[] = {
        {"exit(1)", [] { exit(1); }, ""},
        {"a failed CHECK_EXIT", [] { ops::open_client(conn[0].get(), nullptr, "127.0.0.1"); },
         "port_ != nullptr"},
#ifdef CHAT_WINDOWS_LINE
        {"the end of keyboard input",
         [] {
             if (dup2(open("/dev/null", O_RDONLY), 0) != 0)
                 _exit(2);
             poll_keyboard(conn[0].get());
         },
         "rv != NULL"},
        {"a failed select",
         [] {
             FD_SET(200, &conn[0]->fds); // no socket has this handle
             CONN::event_loop();
         },
         "EE select: "},
#endif
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        fill_with_a_gap();
        auto r = run_in_child([&] {
            watching = true;
            way.end();
        });
        EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status.describe() << "\n" << r.err;
        EXPECT_NE(r.err.find(way.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "3\n2\n0\n");
        ops::reset();
    }
}

// No destructor closes a socket, at exit or ever: the process end releases
// them.  Each object's socket is still open when its delete, which follows
// its destructor, comes.
TEST_F(HEAP_TEST, ExitClosesNoSocket)
{
    Pair a, b;
    CONN *client = ops::new_client();
    CONN *server = ops::new_server();
    client->sockfd = a.fd[0];
    server->sockfd = b.fd[0];
    watched[0] = client;
    watched[1] = server;
    probed[0] = a.fd[0];
    probed[1] = b.fd[0];
    auto r = run_in_child([] {
        watching = true;
        exit(1);
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out, "1 open\n0 open\n");
}

// An abort ends the process at once: no object is deleted.
TEST_F(HEAP_TEST, AbortDeletesNothing)
{
    struct {
        const char *name;
        void (*end)();
    } const ways[] = {
        {"abort()", [] { abort(); }},
#ifdef CHAT_WINDOWS_LINE
        {"a failed CHECK", [] { poll_keyboard(nullptr); }},
#else
        {"a failed CHECK", [] { Program::open1_(nullptr); }},
#endif
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        fill_with_a_gap();
        auto r = run_in_child([&] {
            watching = true;
            way.end();
        });
        EXPECT_EQ(r.status.signal, SIGABRT) << r.status.describe();
        EXPECT_EQ(r.out, "");
        ops::reset();
    }
}

#endif
