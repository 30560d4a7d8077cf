// chunked_test.cpp - the chunked transfer coding taken off a body: the payload of every coded
// body, fed whole, a byte at a time and in pieces of 3 and 7, where it ends and where it breaks

#include "chunked.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{

struct chunked_row {
    const char *name;
    std::string coded;
    std::string payload; // what the decoder leaves, up to the end or the break
    chunked_state_t state;
};

void PrintTo(const chunked_row &row, std::ostream *os)
{
    *os << row.name;
}

const std::string long_data(300, 'd'); // 0x12c bytes

const chunked_row chunked_rows[] = {
    {"one_chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", CHUNKED_ENDED},
    {"two_chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", CHUNKED_ENDED},
    {"hex_sizes_any_case", "A\r\n0123456789\r\n12c\r\n" + long_data + "\r\n0\r\n\r\n",
     "0123456789" + long_data, CHUNKED_ENDED},
    {"upper_hex", "1C\r\n" + std::string(28, 'u') + "\r\n0\r\n\r\n", std::string(28, 'u'),
     CHUNKED_ENDED},
    {"leading_zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", CHUNKED_ENDED},
    // Extensions are passed over, and so are the trailer's fields.
    {"extensions", "5;name=value\r\nhello\r\n0;last\r\n\r\n", "hello", CHUNKED_ENDED},
    {"trailer", "5\r\nhello\r\n0\r\nExpires: never\r\nX-A: b\r\n\r\n", "hello", CHUNKED_ENDED},
    // Data that holds line ends and digits is data.
    {"data_like_framing", "5\r\n0\r\n\r\n\r\n0\r\n\r\n", "0\r\n\r\n", CHUNKED_ENDED},
    {"bare_lf_line_ends", "5\nhello\n0\n\n", "hello", CHUNKED_ENDED},
    // A live stream never ends: what came is the payload so far.
    {"still_going_in_data", "8\r\nabc", "abc", CHUNKED_GOING},
    {"still_going_in_a_size", "3\r\nabc\r\n1", "abc", CHUNKED_GOING},
    {"empty", "", "", CHUNKED_GOING},
    // Bytes after the end are no payload.
    {"bytes_after_the_end", "2\r\nok\r\n0\r\n\r\nmore", "ok", CHUNKED_ENDED},
    {"not_a_size", "x\r\nabc\r\n", "", CHUNKED_BROKEN},
    {"no_size_before_the_line_end", "\r\nabc", "", CHUNKED_BROKEN},
    {"data_longer_than_its_size", "3\r\nabcd\r\n0\r\n\r\n", "abc", CHUNKED_BROKEN},
    {"size_too_large", "10000000000000000\r\n", "", CHUNKED_BROKEN},
};

// decode_in_pieces: feed the coded body in pieces of `piece` bytes; the payload left, and the
// last state. Pieces after the end or a break are not fed.
std::string decode_in_pieces(const std::string &coded, size_t piece, chunked_state_t *state)
{
    chunked_begin();
    std::string payload;
    *state = CHUNKED_GOING;
    for (size_t at = 0; at < coded.size() && *state == CHUNKED_GOING; at += piece) {
        std::vector<char> bytes(coded.begin() + (long)at,
                                coded.begin() + (long)std::min(coded.size(), at + piece));
        const size_t kept = chunked_decode(bytes.data(), bytes.size(), state);
        payload.append(bytes.data(), kept);
    }
    return payload;
}

struct ChunkedDecode : ::testing::TestWithParam<chunked_row> {
};

TEST_P(ChunkedDecode, LeavesThePayloadInEverySplit)
{
    const chunked_row &row = GetParam();
    for (size_t piece : {row.coded.size() + 1, (size_t)1, (size_t)3, (size_t)7}) {
        chunked_state_t state = CHUNKED_GOING;
        const std::string payload = decode_in_pieces(row.coded, piece, &state);
        EXPECT_TRUE(same_bytes(row.payload, payload)) << "pieces of " << piece;
        EXPECT_EQ(row.state, state) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Chunked, ChunkedDecode, ::testing::ValuesIn(chunked_rows), row_name());

} // namespace
