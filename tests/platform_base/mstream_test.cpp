// Streams over files, caller blocks and growable blocks, checked against a byte-vector model.
#include "mstream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "mmem.h"
#include "vl_test_support.h"

namespace {

// The generator is seeded explicitly, so the same n and seed give the same bytes on every run and
// a failure can be reproduced. Each byte is the low 8 bits of one draw.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Seeks from every origin, inside and outside the content; `past_end_ok` for files, which
// may be positioned beyond their end.
void CheckSeekTable(MHandle s, int32_t size, bool past_end_ok) {
    // The rows need a size of at least 10: MSTREAM_SEEK_CUR by 4 from 6 lands on 10, which a
    // memory stream accepts only up to its size.
    struct Case {
        int32_t origin;
        int32_t offset;
        int32_t start;     // position before the seek
        int32_t expected;  // position after, -1 when the seek must fail
    };
    // With size 64, MSTREAM_SEEK_END by -3 expects 61 and by -65 must fail. Offset 65 from the
    // beginning gives 65 for a file and a failure for a memory stream. INT32_MAX from position 6
    // passes the 32-bit range, so it must fail for files too.
    const Case cases[] = {
        {MSTREAM_SEEK_BEGIN, 0, 5, 0},
        {MSTREAM_SEEK_BEGIN, size, 0, size},
        {MSTREAM_SEEK_BEGIN, 7, 0, 7},
        {MSTREAM_SEEK_BEGIN, -1, 3, -1},
        {MSTREAM_SEEK_END, 0, 0, size},
        {MSTREAM_SEEK_END, -size, 2, 0},
        {MSTREAM_SEEK_END, -3, 0, size - 3},
        {MSTREAM_SEEK_END, -size - 1, 4, -1},
        {MSTREAM_SEEK_CUR, 4, 6, 10},
        {MSTREAM_SEEK_CUR, -6, 6, 0},
        {MSTREAM_SEEK_CUR, -7, 6, -1},
        {MSTREAM_SEEK_CUR, INT32_MIN, 6, -1},
        {MSTREAM_SEEK_BEGIN, size + 1, 1, past_end_ok ? size + 1 : -1},
        {MSTREAM_SEEK_END, 1, 1, past_end_ok ? size + 1 : -1},
        {MSTREAM_SEEK_CUR, INT32_MAX, 6, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "origin " << c.origin << " offset " << c.offset);
        // Each row sets its own start, so the rows do not depend on each other. A failed assertion
        // here leaves only this helper; the calling test goes on.
        ASSERT_EQ(MStreamSeek(s, MSTREAM_SEEK_BEGIN, c.start), 0);
        const int32_t r = MStreamSeek(s, c.origin, c.offset);
        // Just a non-zero result is required of a failed seek, not a particular code.
        if (c.expected < 0) {
            EXPECT_NE(r, 0);
            EXPECT_EQ(MStreamTell(s), c.start) << "a failed seek must not move";
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(MStreamTell(s), c.expected);
        }
    }
    EXPECT_NE(MStreamSeek(s, 3, 0), 0);
    EXPECT_NE(MStreamSeek(s, -1, 0), 0);
}

// One path goes through three openings: written, read back, then written again. Each handle is
// closed before the file is looked at by other means, so buffered bytes have reached it.
TEST(FileStream, WriteReadBackSeekAndSize) {
    const std::string path = vltest::ScratchPath("stream_file.bin");
    const std::vector<uint8_t> data = Bytes(10000, 1);
    MHandle w = MStreamOpenFromFileS(path.c_str(), MSTREAM_WRITE);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(MStreamWrite(w, data.data(), 6000), 6000);
    // The size has to count bytes just written, although nothing has been flushed yet.
    EXPECT_EQ(MStreamGetSize(w), 6000);
    EXPECT_EQ(MStreamWrite(w, data.data() + 6000, 4000), 4000);
    EXPECT_EQ(MStreamTell(w), 10000);
    uint8_t tmp[4];
    EXPECT_EQ(MStreamRead(w, tmp, 4), 0) << "a write stream does not read";
    EXPECT_EQ(MStreamFlush(w), 0);
    EXPECT_EQ(MStreamClose(w), 0);
    EXPECT_EQ(vltest::ReadFile(path), data);

    MHandle r = MStreamOpenFromFileS(path.c_str(), MSTREAM_READ);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(MStreamGetSize(r), 10000);
    EXPECT_EQ(MStreamWrite(r, data.data(), 4), 0) << "a read stream does not write";
    // Larger than the file on purpose: after the first 3000 bytes the next read asks for 9000,
    // which fits the buffer, while the file has just 7000 left.
    std::vector<uint8_t> back(12000);
    EXPECT_EQ(MStreamRead(r, back.data(), 3000), 3000);
    EXPECT_EQ(MStreamRead(r, back.data() + 3000, 9000), 7000) << "short read at the end";
    // This read targets the start of the buffer again. It must store nothing, or the comparison
    // with the written data below would fail.
    EXPECT_EQ(MStreamRead(r, back.data(), 10), 0);
    back.resize(10000);
    EXPECT_EQ(back, data);
    CheckSeekTable(r, 10000, true);
    ASSERT_EQ(MStreamSeek(r, MSTREAM_SEEK_END, -2), 0);
    uint8_t two[8];
    EXPECT_EQ(MStreamRead(r, two, 8), 2);
    EXPECT_EQ(two[0], data[9998]);
    EXPECT_EQ(two[1], data[9999]);
    // Position 10005 is allowed for a file, so the seek succeeds and it is the read that comes
    // back empty.
    ASSERT_EQ(MStreamSeek(r, MSTREAM_SEEK_END, 5), 0);
    EXPECT_EQ(MStreamRead(r, two, 8), 0) << "nothing to read past the end";
    EXPECT_EQ(MStreamClose(r), 0);

    // Create-or-truncate: writing a shorter file replaces the old content.
    w = MStreamOpenFromFileS(path.c_str(), MSTREAM_WRITE);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(MStreamGetSize(w), 0);
    EXPECT_EQ(MStreamWrite(w, "abc", 3), 3);
    // Seeking back and overwriting inside the file.
    EXPECT_EQ(MStreamSeek(w, MSTREAM_SEEK_BEGIN, 1), 0);
    EXPECT_EQ(MStreamWrite(w, "X", 1), 1);
    // The overwrite left the position at 2, on the 'c'. Without this seek the 'd' would replace it
    // and the file would end as "aXd".
    EXPECT_EQ(MStreamSeek(w, MSTREAM_SEEK_END, 0), 0);
    EXPECT_EQ(MStreamWrite(w, "d", 1), 1);
    EXPECT_EQ(MStreamClose(w), 0);
    EXPECT_EQ(vltest::ReadFile(path), (std::vector<uint8_t>{'a', 'X', 'c', 'd'}));
}

TEST(FileStream, PathsThatCannotBeOpenedGiveNull) {
    const std::string missing = vltest::ScratchPath("no_such_file.bin");
    // Clears a leftover from an earlier run; the read row and the final check both rely on the
    // file being absent.
    std::remove(missing.c_str());
    const std::string dir = std::string(VL_BINARY_DIR);
    const std::string in_missing_dir = dir + "/no/such/dir/out.bin";
    struct Case {
        const char* path;
        int32_t mode;
    };
    // The rows hold raw pointers into the strings above, which must stay alive and unchanged until
    // the loop is done.
    const Case cases[] = {
        {missing.c_str(), MSTREAM_READ},
        {dir.c_str(), MSTREAM_READ},
        {dir.c_str(), MSTREAM_WRITE},
        {in_missing_dir.c_str(), MSTREAM_WRITE},
        {"", MSTREAM_READ},
        {"", MSTREAM_WRITE},
        {nullptr, MSTREAM_READ},
        {missing.c_str(), 0},
        {missing.c_str(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.path ? c.path : "(null)") << " mode " << c.mode);
        MHandle s = MStreamOpenFromFileS(c.path, c.mode);
        EXPECT_EQ(s, nullptr);
        // Reached only when the expectation above has failed; it keeps an unexpectedly opened
        // handle from leaking.
        if (s) MStreamClose(s);
    }
    EXPECT_TRUE(vltest::ReadFile(missing).empty()) << "a refused mode must not create the file";
}

// Positions are 32-bit: a file beyond 2 GB is refused for reading, and a write that would
// take a file past 2 GB writes nothing (both with sparse files, so nothing big is written).
TEST(FileStream, FilesBeyondTwoGigabytesFailCleanly) {
    const std::string path = vltest::ScratchPath("stream_big.bin");
    // The overloads taking an error code report failure instead of throwing, so a file system that
    // refuses the size leads to a skip rather than an aborted test.
    std::error_code ec;
    {
        // resize_file works on an existing file, so an empty one is created first.
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // 2^31 + 10 is 2147483658, 11 more than INT32_MAX. The unsigned 64-bit literal keeps the shift
    // from overflowing int.
    std::filesystem::resize_file(path, (1ull << 31) + 10, ec);
    if (ec) GTEST_SKIP() << "no sparse file here: " << ec.message();
    EXPECT_EQ(MStreamOpenFromFileS(path.c_str(), MSTREAM_READ), nullptr);
    std::filesystem::resize_file(path, static_cast<uint64_t>(INT32_MAX) - 4, ec);
    ASSERT_FALSE(ec);
    MHandle r = MStreamOpenFromFileS(path.c_str(), MSTREAM_READ);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(MStreamGetSize(r), INT32_MAX - 4);
    EXPECT_EQ(MStreamSeek(r, MSTREAM_SEEK_END, 0), 0);
    EXPECT_EQ(MStreamTell(r), INT32_MAX - 4);
    // Files may be positioned past their end, but INT32_MAX - 4 + 5 is one more than a 32-bit
    // position can hold, so this seek must fail.
    EXPECT_NE(MStreamSeek(r, MSTREAM_SEEK_END, 5), 0);
    MStreamClose(r);

    MHandle w = MStreamOpenFromFileS(path.c_str(), MSTREAM_WRITE);
    ASSERT_NE(w, nullptr);
    // Opening for writing has emptied the file, so this is a seek far beyond its end.
    ASSERT_EQ(MStreamSeek(w, MSTREAM_SEEK_BEGIN, INT32_MAX - 4), 0);
    // Eight bytes would end 4 past INT32_MAX. The write is refused whole, not cut to the 4 that
    // fit, so the next write still starts at INT32_MAX - 4 and ends exactly on the limit.
    EXPECT_EQ(MStreamWrite(w, "abcdefgh", 8), 0) << "the write would pass 2 GB";
    EXPECT_EQ(MStreamWrite(w, "abcd", 4), 4);
    EXPECT_EQ(MStreamTell(w), INT32_MAX);
    EXPECT_EQ(MStreamWrite(w, "e", 1), 0);
    EXPECT_EQ(MStreamGetSize(w), INT32_MAX);
    MStreamClose(w);
    std::filesystem::remove(path, ec);
}

// A full device: the bytes cannot be stored, and flush and close must say so.
TEST(FileStream, WriteErrorsAreReportedByFlushAndClose) {
    MHandle s = MStreamOpenFromFileS("/dev/full", MSTREAM_WRITE);
    if (!s) GTEST_SKIP() << "no /dev/full here";
    EXPECT_EQ(MStreamWrite(s, "abc", 3), 3);  // buffered
    // The 3 bytes were accepted without reaching the device, so closing is the last chance to
    // report that they were lost.
    EXPECT_EQ(MStreamClose(s), 1);
    s = MStreamOpenFromFileS("/dev/full", MSTREAM_WRITE);
    ASSERT_NE(s, nullptr);
    const std::vector<uint8_t> big(1 << 20, 1);
    // One megabyte is meant to be more than the stream can buffer, so the error must already show
    // as a short count.
    EXPECT_LT(MStreamWrite(s, big.data(), static_cast<int32_t>(big.size())), 1 << 20);
    // Two outcomes are accepted after the failed write: the stream takes 3 more bytes and flush
    // then returns 1, or it refuses them, in which case the expression is 1 by itself.
    EXPECT_EQ(MStreamWrite(s, "abc", 3) == 3 ? MStreamFlush(s) : 1, 1);
    MStreamClose(s);
}

TEST(MemoryStream, CallerBlockStaysWithinItsSize) {
    // The 128 bytes are a 32-byte guard, the 64-byte stream and another 32-byte guard, all preset
    // to 0xEE so that a stray write shows.
    std::vector<uint8_t> buffer(128, 0xEE);
    uint8_t* block = buffer.data() + 32;  // 64 bytes of stream, guards on both sides
    const std::vector<uint8_t> data = Bytes(100, 2);
    MHandle s = MStreamOpenFromMemoryBlock(block, 64);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(MStreamGetSize(s), 64);
    EXPECT_EQ(MStreamWrite(s, data.data(), 40), 40);
    // 40 of the 64 bytes are used, so 24 of the 60 requested are stored. Unlike a file at its 2 GB
    // limit, a fixed block takes the part that fits.
    EXPECT_EQ(MStreamWrite(s, data.data() + 40, 60), 24) << "writes stop at the block's end";
    EXPECT_EQ(MStreamWrite(s, data.data(), 1), 0);
    EXPECT_EQ(MStreamGetSize(s), 64);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(buffer[i], 0xEE);
        EXPECT_EQ(buffer[96 + i], 0xEE);
    }
    EXPECT_EQ(std::memcmp(block, data.data(), 64), 0);
    ASSERT_EQ(MStreamSeek(s, MSTREAM_SEEK_BEGIN, 0), 0);
    uint8_t back[80];
    EXPECT_EQ(MStreamRead(s, back, 80), 64);
    EXPECT_EQ(std::memcmp(back, data.data(), 64), 0);
    EXPECT_EQ(MStreamRead(s, back, 1), 0);
    CheckSeekTable(s, 64, false);
    uint32_t size = 0;
    // The stream must work on the caller's block itself, so the pointer returned is the one passed
    // in.
    EXPECT_EQ(MStreamGetMemory(s, &size), block);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(MStreamClose(s), 0);
    EXPECT_EQ(buffer[32], data[0]) << "closing leaves the caller's block alone";
}

// The GIF per-frame path: a growable stream written in pieces, partly overwritten, then
// read back by offset.
TEST(MemoryStream, GrowableStreamMatchesAByteModel) {
    MHandle s = MStreamOpenFromMemoryBlock(nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(MStreamGetSize(s), 0);
    // A non-zero start value proves that the call stores the size.
    uint32_t size = 99;
    MStreamGetMemory(s, &size);
    EXPECT_EQ(size, 0u);
    std::vector<uint8_t> model;
    size_t pos = 0;
    std::mt19937 rng(3);
    for (int step = 0; step < 400; ++step) {
        const uint32_t op = rng() % 4;
        if (op < 3) {
            const std::vector<uint8_t> piece = Bytes(rng() % 3000, step);
            ASSERT_EQ(MStreamWrite(s, piece.data(), static_cast<int32_t>(piece.size())),
                      static_cast<int32_t>(piece.size()));
            // The model grows only by what passes its end: with 100 bytes, position 80 and a piece
            // of 50, it becomes 130 long and bytes 80 to 99 are overwritten.
            if (pos + piece.size() > model.size()) model.resize(pos + piece.size());
            std::copy(piece.begin(), piece.end(), model.begin() + pos);
            pos += piece.size();
        } else {
            // The + 1 lets the position equal the size, so that some later writes append and
            // others overwrite.
            pos = model.empty() ? 0 : rng() % (model.size() + 1);
            ASSERT_EQ(MStreamSeek(s, MSTREAM_SEEK_BEGIN, static_cast<int32_t>(pos)), 0);
        }
        ASSERT_EQ(MStreamTell(s), static_cast<int32_t>(pos));
        ASSERT_EQ(MStreamGetSize(s), static_cast<int32_t>(model.size()));
    }
    // Fetched after the last write, so the test does not rely on the block staying in place while
    // the stream grows.
    const uint8_t* mem = static_cast<const uint8_t*>(MStreamGetMemory(s, &size));
    ASSERT_EQ(size, model.size());
    EXPECT_EQ(std::vector<uint8_t>(mem, mem + size), model);
    CheckSeekTable(s, static_cast<int32_t>(model.size()), false);
    ASSERT_EQ(MStreamSeek(s, MSTREAM_SEEK_BEGIN, 32), 0);
    // From offset 32 this stops one byte short of the end, so a full count is expected. The
    // content must be at least 33 bytes long, or the unsigned subtraction wraps.
    std::vector<uint8_t> back(model.size() - 33);
    EXPECT_EQ(MStreamRead(s, back.data(), static_cast<int32_t>(back.size())), static_cast<int32_t>(back.size()));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), model.begin() + 32));
    EXPECT_EQ(MStreamClose(s), 0);

    // A real block with size 0 also gives a growable stream that leaves the block alone.
    uint8_t outside[4] = {1, 2, 3, 4};
    s = MStreamOpenFromMemoryBlock(outside, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(MStreamWrite(s, "hello", 5), 5);
    EXPECT_EQ(outside[0], 1);
    EXPECT_EQ(std::memcmp(MStreamGetMemory(s, &size), "hello", 5), 0);
    MStreamClose(s);
}

TEST(MemoryStream, AllocationFailureIsReportedAndKeepsContent) {
    // A count of 0 makes the very next allocation fail. Even a stream over a caller's block needs
    // one to open. The hook outlives the test and no fixture resets it here, so each use is paired
    // with -1.
    MMemTestFailAfter(0);
    EXPECT_EQ(MStreamOpenFromMemoryBlock(nullptr, 0), nullptr);
    uint8_t block[16];
    EXPECT_EQ(MStreamOpenFromMemoryBlock(block, sizeof block), nullptr);
    MMemTestFailAfter(-1);

    MHandle s = MStreamOpenFromMemoryBlock(nullptr, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(MStreamWrite(s, "abcd", 4), 4);
    // Big enough that the write has to allocate; a smaller one might fit in spare room and succeed
    // despite the hook.
    const std::vector<uint8_t> big(100000, 7);
    MMemTestFailAfter(0);
    EXPECT_EQ(MStreamWrite(s, big.data(), static_cast<int32_t>(big.size())), 0);
    MMemTestFailAfter(-1);
    EXPECT_EQ(MStreamGetSize(s), 4);
    EXPECT_EQ(MStreamTell(s), 4);
    uint32_t size = 0;
    EXPECT_EQ(std::memcmp(MStreamGetMemory(s, &size), "abcd", 4), 0);
    // The same write succeeds once allocation works again, appending at position 4 for a total of
    // 100004.
    EXPECT_EQ(MStreamWrite(s, big.data(), static_cast<int32_t>(big.size())), 100000);
    EXPECT_EQ(MStreamGetSize(s), 100004);
    MStreamClose(s);
}

TEST(Stream, NullAndBadArguments) {
    uint8_t buf[8] = {};
    EXPECT_EQ(MStreamClose(nullptr), 2);
    EXPECT_EQ(MStreamRead(nullptr, buf, 8), 0);
    EXPECT_EQ(MStreamWrite(nullptr, buf, 8), 0);
    EXPECT_NE(MStreamSeek(nullptr, 0, 0), 0);
    // Position and size report -1 because 0 is a valid answer for both, while reading and writing
    // report 0 bytes.
    EXPECT_EQ(MStreamTell(nullptr), -1);
    EXPECT_EQ(MStreamGetSize(nullptr), -1);
    EXPECT_NE(MStreamFlush(nullptr), 0);
    uint32_t size = 5;
    EXPECT_EQ(MStreamGetMemory(nullptr, &size), nullptr);

    MHandle s = MStreamOpenFromMemoryBlock(buf, sizeof buf);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(MStreamRead(s, nullptr, 4), 0);
    EXPECT_EQ(MStreamWrite(s, nullptr, 4), 0);
    EXPECT_EQ(MStreamRead(s, buf, -1), 0);
    EXPECT_EQ(MStreamWrite(s, buf, -5), 0);
    // None of the refused calls may move the position, negative counts included.
    EXPECT_EQ(MStreamTell(s), 0);
    MStreamClose(s);

    const std::string path = vltest::ScratchPath("stream_memory_of_file.bin");
    s = MStreamOpenFromFileS(path.c_str(), MSTREAM_WRITE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(MStreamGetMemory(s, &size), nullptr) << "a file stream has no memory block";
    EXPECT_EQ(MStreamWrite(s, buf, 0), 0);
    MStreamClose(s);
}

}  // namespace
