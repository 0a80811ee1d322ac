// A table of objects: CONNMAX objects made before main runs, each free
// until an open takes it.  Included after object_cases.h.
#ifndef CHAT_TESTS_OBJECT_STATIC_CASES_H
#define CHAT_TESTS_OBJECT_STATIC_CASES_H

static_assert(whitebox::gives_sig_factory<Program>::value,
              "Program::sig::factory: CONN::factory's signature, as reported");
static_assert(Program::table == whitebox::Table::objects,
              "Program::table: these cases are of a table of objects");

// The table as the program's static initialisation left it, taken before
// main: the objects of conn are made before anything can use them.
static const std::vector<std::string> conn_at_start = [] {
    std::vector<std::string> v;
    for (const CONN &obj : conn)
        v.push_back(fields(&obj));
    return v;
}();

TEST_F(PROGRAM_TEST, ObjectsOfTheTableAreFreeBeforeMain)
{
    ASSERT_EQ(conn_at_start.size(), size_t(CONNMAX));
    for (int i = 0; i < CONNMAX; i++)
        EXPECT_EQ(conn_at_start[i], fresh_fields) << "conn[" << i << "]";
}

// The factory hands out the first free object without taking it: asked
// twice it gives the same one, until an open makes it a client.
TEST_F(PROGRAM_TEST, FactoryGivesTheSameFreeObjectUntilAnOpenTakesIt)
{
    auto listener = Listener::open(Family::v4, harness::free_port());
    ASSERT_TRUE(listener) << harness::last_error();
    std::string port = std::to_string(listener->port());
    auto r = run_in_child([&] {
        CONN *a = CONN::factory();
        CONN *b = CONN::factory();
        ops::open_client(a, port.c_str(), "127.0.0.1");
        CONN *c = CONN::factory();
        printf("entries %ld %ld %ld\n", long(a - conn), long(b - conn), long(c - conn));
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(without_info(r.out), "entries 0 0 1\n");
}

TEST_F(PROGRAM_TEST, FactoryFailsWhenEveryObjectIsTaken)
{
    for (int i = 0; i < CONNMAX; i++)
        EXPECT_EQ(i % 2 ? ops::new_client() : ops::new_server(), &conn[i]);
    auto r = run_in_child([] {
        CONN::factory();
        printf("returned\n"); // reached only if the call let it through
    });
    expect_check_abort(r, Program::sig::factory, "0 && \"conn array full\"");
    EXPECT_EQ(r.out, "");
}

#endif
