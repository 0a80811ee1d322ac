// Test data that a seed makes again: a stream of bytes of every value, to
// send, and a check of what arrives against it, byte for byte, without
// keeping what was sent.
#ifndef CHAT_TESTS_BYTES_H
#define CHAT_TESTS_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace harness
{

// A stream of bytes that a seed makes again: its first 256 bytes are every
// value once, NUL included, in an order the seed chooses; the rest are
// random.
class Pattern
{
  public:
    explicit Pattern(uint64_t seed);
    // The next n bytes of the stream.
    void fill(char *buf, size_t n);

  private:
    unsigned char next();

    uint64_t state_;
    uint64_t word_ = 0;
    int word_left_ = 0;
    size_t pos_ = 0;
    unsigned char first_[256];
};

// The first n bytes of the seed's pattern.
std::string binary(size_t n, uint64_t seed = 1);

// Compares what arrives with the pattern it was sent from.  After the first
// difference the bytes are only counted.
class Verifier
{
  public:
    explicit Verifier(uint64_t seed) : expected_(seed) {}
    void take(std::string_view bytes);
    uint64_t received() const { return received_; }
    bool intact() const { return mismatch_ < 0; }
    // Offset of the first byte that differs; -1 while none does.
    long long first_mismatch() const { return mismatch_; }

  private:
    Pattern expected_;
    uint64_t received_ = 0;
    long long mismatch_ = -1;
    std::string scratch_;
};

} // namespace harness

#endif
