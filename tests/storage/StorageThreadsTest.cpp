// The storage layer's code that more than one thread runs at once: the
// engine's lock, the coders and the collation tables. These tests also run
// under ThreadSanitizer.

#include "platform/Exceptions.h"
#include "platform/Locale.h"
#include "storage/ETblArrays.h"
#include "storage/ETblCollation.h"
#include "storage/ETblCompress.h"

#include "CodecTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ember;
using ember::testing::Bytes;
using ember::testing::Compress;
using ember::testing::Decode;
using ember::testing::Decompress;
using ember::testing::Encode;
using ember::testing::RandomBytes;
using ember::testing::Result;
using ember::testing::Text;

TEST(CriticalSectionThreads, ReentrantOnOneThreadExclusiveAcrossThreads) {
    // Allocation and initialisation are separate steps, undone in reverse order at the end: Done
    // first, then Free.
    ember::PRTLCriticalSection cs = ember::AllocCriticalSection();
    ember::InitCriticalSection(cs);
    ember::EnterCriticalSectionWrapper(cs);
    ember::EnterCriticalSectionWrapper(cs);  // the holder may enter again

    std::atomic<bool> entered{false};
    std::thread other([&] {
        ember::EnterCriticalSectionWrapper(cs);
        entered = true;
        ember::LeaveCriticalSectionWrapper(cs);
    });
    ember::LeaveCriticalSectionWrapper(cs);
    // Two enters need two leaves. After the first leave the count is still one, so the other
    // thread cannot have entered, however the threads are scheduled.
    EXPECT_FALSE(entered);  // still held once by this thread
    // Must come before the join, or the other thread would wait for the lock and this one for the
    // thread.
    ember::LeaveCriticalSectionWrapper(cs);
    other.join();
    EXPECT_TRUE(entered);

    ember::DoneCriticalSection(cs);
    EXPECT_THROW(ember::EnterCriticalSectionWrapper(cs), rtl::Exception);  // no longer initialised
    ember::FreeCriticalSection(cs);
    // Free also sets the caller's pointer to null.
    EXPECT_EQ(cs, nullptr);
}

TEST(PpmCoderThreads, SameInputGivesSameBytesAlsoFromTwoThreads) {
    const Bytes text = Text(200000, 10);
    const Bytes random = RandomBytes(30000, 11);
    const Bytes refText = Encode(text, 5, 20);
    const Bytes refRandom = Encode(random, 16, 50);
    // The random data was encoded in between with other parameters, so equal bytes show that no
    // coder state carries over from one run to the next.
    EXPECT_EQ(Encode(text, 5, 20), refText);

    // Each thread writes only its own pair, and the main thread reads them after the joins, so the
    // results need no lock.
    Bytes a, b, backA, backB;
    std::thread t1([&] {
        a = Encode(text, 5, 20);
        backA = Decode(a, static_cast<int>(text.size()));
    });
    std::thread t2([&] {
        b = Encode(random, 16, 50);
        backB = Decode(b, static_cast<int>(random.size()));
    });
    t1.join();
    t2.join();
    EXPECT_EQ(a, refText);
    EXPECT_EQ(b, refRandom);
    EXPECT_EQ(backA, text);
    EXPECT_EQ(backB, random);
}

TEST(CompressBufferThreads, TwoThreadsCompressAtOnce) {
    const Bytes a = Text(300000, 13);
    const Bytes b = RandomBytes(40000, 14);
    // The references are made before any thread starts; a difference later can then only come from
    // running at once.
    const Bytes refA = Compress(a, clDefault);
    const Bytes refB = Compress(b, clMax);
    Bytes pa, pb;
    Result ra, rb;
    std::thread t1([&] {
        pa = Compress(a, clDefault);
        // Decompression is given the original size and the level used to compress.
        ra = Decompress(pa, static_cast<int>(a.size()), clDefault);
    });
    std::thread t2([&] {
        pb = Compress(b, clMax);
        rb = Decompress(pb, static_cast<int>(b.size()), clMax);
    });
    t1.join();
    t2.join();
    EXPECT_EQ(pa, refA);
    EXPECT_EQ(pb, refB);
    EXPECT_EQ(ra.Data, a);
    EXPECT_EQ(rb.Data, b);
}

TEST(CollationThreads, ConcurrentComparesShareStringsSafely) {
    // Several threads compare the very same strings; the compares must
    // neither change them nor see each other's work.
    for (const char* name : {"C", "C.UTF-8"}) {
        std::unique_ptr<rtl::TLocaleProvider> loc;
        try {
            // A system without this locale raises here, and the loop goes on to the next name.
            loc = rtl::CreateNamedLocale(name);
        } catch (const rtl::Exception&) {
            continue;
        }
        // The tables are shared by all threads, so they are built before the first starts and
        // released after the last has joined.
        ember::BuildCollationTables(*loc);
        const std::string a = "Shared key ALPHA", b = "shared key alphb";
        const std::u16string wa = u"Shared key ALPHA", wb = u"shared key alpha";
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // Failures are counted in an atomic and checked once after the joins, not asserted
                // in each round.
                for (int i = 0; i < 2000; ++i) {
                    // Ignoring case, the strings differ only in the last letter, a before b, so
                    // the full compare is negative while the first 15 characters are equal. In the
                    // pattern, _ matches the space before ALPHA.
                    if (CollateStrIComp(a, b) >= 0 || CollateStrLIComp(a, b, 15) != 0 || !StrLike(a, "%key_alpha", true) ||
                        ember::CollateWideStrComp(wa, wb, true) != 0 || !WideStrLike(wb, u"%KEY%", true))
                        ++wrong;
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(wrong.load(), 0) << name;
        EXPECT_EQ(a, "Shared key ALPHA");
        ember::DoneCollation();
    }
}
