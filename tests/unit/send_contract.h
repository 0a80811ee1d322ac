// The whole send's contract (core/send_all.h) as cases over a table of
// implementations: the Linux lines' send_all, and the Windows line's
// wsa_send_all, over the layer on Linux and over Winsock itself in the
// Windows build.  The cases use no test framework, so that the Windows
// build runs them as a program of their own.
#ifndef CHAT_TESTS_SEND_CONTRACT_H
#define CHAT_TESTS_SEND_CONTRACT_H

#include <stdio.h>

#include <string>

typedef long long handle; // a descriptor or a SOCKET

// One implementation of the whole send, with the calls its cases need on
// both ends.  Ours is non-blocking; the peer blocks.
struct send_impl {
    const char *name;
    // A connected pair over loopback.
    bool (*pair)(handle *ours, handle *peer);
    // Ours with its connect pending, and the two handles that keep it so
    // until they are closed: a listener whose queue is full, and the
    // connection that fills it.
    bool (*pending)(handle *ours, handle held[2]);
    int (*send_all)(handle s, const char *buf, int n, FILE *out);
    int (*error)(void);
    int (*receive_now)(handle s, char *buf, int n);
    bool (*readable)(handle s, int ms);
    int (*peer_send)(handle s, const char *buf, int n);
    int (*peer_receive)(handle s, char *buf, int n);
    void (*end_stream)(handle s);
    void (*close)(handle s);
    const char *(*error_name)(int error);
    int would_block, not_connected, ended, not_a_socket;
    bool (*gone)(int error); // a peer reset or closed
};

// The send_impl of an implementation given as a struct Api, which has each
// of the calls and error numbers as a static member of the field's name.
template <class Api>
send_impl send_impl_of(void)
{
    send_impl i;
    i.name = Api::name;
    i.pair = Api::pair;
    i.pending = Api::pending;
    i.send_all = Api::send_all;
    i.error = Api::error;
    i.receive_now = Api::receive_now;
    i.readable = Api::readable;
    i.peer_send = Api::peer_send;
    i.peer_receive = Api::peer_receive;
    i.end_stream = Api::end_stream;
    i.close = Api::close;
    i.error_name = Api::error_name;
    i.would_block = Api::would_block;
    i.not_connected = Api::not_connected;
    i.ended = Api::ended;
    i.not_a_socket = Api::not_a_socket;
    i.gone = Api::gone;
    return i;
}

extern const send_impl posix_send_impl, wsa_send_impl;

// One case: an empty text when the implementation keeps the contract,
// else what it did instead.
struct send_case {
    const char *name;
    std::string (*run)(const send_impl &impl);
};

extern const send_case send_cases[];
extern const int send_case_count;

#endif
