// The texts a program's output names itself by: the functions its lines and
// check reports come from, and the check texts that differ between stages.
// One row serves every program that prints the same texts (programs.cpp);
// the process tests take a program's row from the table of programs, the
// white-box tests from texts_of, so that a text that changes changes in its
// rows alone.
//
// This header includes nothing: a white-box test reads it before the
// program's source (windows_line.h says why that order).
#ifndef CHAT_TESTS_TEXTS_H
#define CHAT_TESTS_TEXTS_H

namespace harness
{

class TextsRow;

// Made only by TextsRow, so that no row is a list of positional values.
struct Texts {
    const char *main = nullptr;
    const char *server_open = nullptr;
    const char *server_handle = nullptr;
    const char *client_open = nullptr;
    const char *client_attempt = nullptr; // prints the connect-try line
    const char *client_connect = nullptr; // completes a pending connect; none on the Windows line
    const char *client_handle = nullptr;
    const char *client_read = nullptr; // copies between the terminal and the socket
    const char *keyboard = nullptr;    // polls the keyboard (lines without select on stdin)
    const char *server_port_check = nullptr;
    const char *server_host_check = nullptr; // the Windows line's server needs a host
    const char *client_port_check = nullptr;
    const char *bind_check = nullptr;
    const char *end_check = nullptr; // ends a stage-0 client whose connection failed

  private:
    friend class TextsRow;
    constexpr Texts() {}
};

// A field's value where the program has no such function or check.
constexpr const char *none = nullptr;

// A row of texts, written with each value next to its field's name:
//
//     constexpr Texts classes = TextsRow()
//         .main("int main(int, char**)")
//         .server_open("virtual void SERVER::open(const char*, const char*)")
//         ...
//         .end_check(none);
//
// Every field of Texts comes once, in the order of Texts.  A constexpr row
// that leaves one out, names one twice or has two in each other's place
// does not compile: the error is a call to the function below, "in
// 'constexpr' expansion of" the first setter out of place (or of the
// conversion, when the row stops short).  A value given to the wrong field
// fails the tests that read that field: at once the white-box tests, where
// the row's programs have them.
class TextsRow
{
  public:
    constexpr TextsRow main(const char *s) const { return set(&Texts::main, s); }
    constexpr TextsRow server_open(const char *s) const { return set(&Texts::server_open, s); }
    constexpr TextsRow server_handle(const char *s) const { return set(&Texts::server_handle, s); }
    constexpr TextsRow client_open(const char *s) const { return set(&Texts::client_open, s); }
    constexpr TextsRow client_attempt(const char *s) const
    {
        return set(&Texts::client_attempt, s);
    }
    constexpr TextsRow client_connect(const char *s) const
    {
        return set(&Texts::client_connect, s);
    }
    constexpr TextsRow client_handle(const char *s) const { return set(&Texts::client_handle, s); }
    constexpr TextsRow client_read(const char *s) const { return set(&Texts::client_read, s); }
    constexpr TextsRow keyboard(const char *s) const { return set(&Texts::keyboard, s); }
    constexpr TextsRow server_port_check(const char *s) const
    {
        return set(&Texts::server_port_check, s);
    }
    constexpr TextsRow server_host_check(const char *s) const
    {
        return set(&Texts::server_host_check, s);
    }
    constexpr TextsRow client_port_check(const char *s) const
    {
        return set(&Texts::client_port_check, s);
    }
    constexpr TextsRow bind_check(const char *s) const { return set(&Texts::bind_check, s); }
    constexpr TextsRow end_check(const char *s) const { return set(&Texts::end_check, s); }

    // The finished row.
    constexpr operator Texts() const
    {
        if (next_ != fields)
            a_row_of_texts_names_every_field_once_in_the_order_of_Texts();
        return row_;
    }

  private:
    // The fields of Texts in their order.
    static constexpr const char *Texts::*order[] = {
        &Texts::main,
        &Texts::server_open,
        &Texts::server_handle,
        &Texts::client_open,
        &Texts::client_attempt,
        &Texts::client_connect,
        &Texts::client_handle,
        &Texts::client_read,
        &Texts::keyboard,
        &Texts::server_port_check,
        &Texts::server_host_check,
        &Texts::client_port_check,
        &Texts::bind_check,
        &Texts::end_check,
    };
    static constexpr int fields = sizeof order / sizeof order[0];
    static_assert(fields * sizeof(const char *) == sizeof(Texts),
                  "every field of Texts has its place in TextsRow's order, and a setter");

    // Not constexpr: reached while a constexpr row is built, it fails the
    // build under its name; reached at run time, it ends the program.
    static void a_row_of_texts_names_every_field_once_in_the_order_of_Texts();

    constexpr TextsRow set(const char *Texts::*field, const char *s) const
    {
        if (next_ == fields || order[next_] != field)
            a_row_of_texts_names_every_field_once_in_the_order_of_Texts();
        TextsRow next = *this;
        next.row_.*field = s;
        next.next_++;
        return next;
    }

    Texts row_;
    int next_ = 0; // the place in order of the field due next
};

// The rows (programs.cpp says which programs each serves).
extern const Texts procedural_stage0;
extern const Texts procedural;
extern const Texts procedural_callbacks;
extern const Texts members;
extern const Texts classes;
extern const Texts chat_subclasses;
extern const Texts registered_callbacks;
extern const Texts polled_stage0;
extern const Texts polled;
extern const Texts polled_callbacks;
extern const Texts winsock_stage0;
extern const Texts winsock;
extern const Texts winsock_callbacks;
extern const Texts winsock_members;
extern const Texts winsock_classes;
extern const Texts winsock_chat_subclasses;
extern const Texts winsock_registered_callbacks;

// The row of the program whose Linux build is named `program` in the table
// of programs ("chat-nix-7"); a name not in the table ends the test program.
const Texts &texts_of(const char *program);

} // namespace harness

#endif
