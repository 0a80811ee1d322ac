/*
 * Turns a seed into a repeatable byte stream and checks arriving bytes against a second copy of
 * it. Pattern keeps its place between calls and Verifier moves its own Pattern on by each piece's
 * length, so a stream may be cut anywhere.
 */
#include "bytes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace harness
{

static uint64_t splitmix(uint64_t &state)
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

Pattern::Pattern(uint64_t seed) : state_(seed)
{
    for (int i = 0; i < 256; i++)
        first_[i] = (unsigned char)i;
    // Swapping keeps first_ a permutation of 0 to 255; the state left over then feeds the words in
    // next().
    for (int i = 255; i > 0; i--)
        std::swap(first_[i], first_[splitmix(state_) % uint64_t(i + 1)]);
}

unsigned char Pattern::next()
{
    if (pos_ < sizeof first_)
        return first_[pos_++];
    if (word_left_ == 0) {
        word_ = splitmix(state_);
        word_left_ = 8;
    }
    word_left_--;
    // Highest byte first: the shift goes 56, 48, down to 0.
    return (unsigned char)(word_ >> (8 * word_left_));
}

void Pattern::fill(char *buf, size_t n)
{
    for (size_t i = 0; i < n; i++)
        buf[i] = char(next());
}

std::string binary(size_t n, uint64_t seed)
{
    std::string s(n, '\0');
    Pattern(seed).fill(s.data(), n);
    return s;
}

void Verifier::take(std::string_view bytes)
{
    if (mismatch_ < 0) {
        scratch_.resize(bytes.size());
        expected_.fill(scratch_.data(), bytes.size());
        if (std::memcmp(scratch_.data(), bytes.data(), bytes.size()) != 0) {
            auto diff = std::mismatch(bytes.begin(), bytes.end(), scratch_.begin());
            // received_ does not yet include this piece: 4000 earlier bytes and index 1000 give
            // offset 5000.
            mismatch_ = (long long)(received_ + uint64_t(diff.first - bytes.begin()));
        }
    }
    received_ += bytes.size();
}

} // namespace harness
