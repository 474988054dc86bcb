// libFuzzer target for the recovery of a table's journal at open. The first
// input byte chooses the journal: taken as it is from the input (then the
// rest is journal, .dat and .idx, a third each), or made by a few commits
// and statement commits through redo records over table files made from the
// input (writes of new bytes, or of the bytes there with a few changed),
// whose bytes the rest of the input then changes (journal and files alike:
// damaged records, foreign files). A seed holds a journal of an earlier
// layout, which recovery must refuse and keep.
// Recovery must end in an exception or in files it wrote or left, never in
// a crash, a hang or a sanitizer report; a second recovery finds nothing
// to do. Built with EMBER_FUZZ=ON and run by
// scripts/fuzz.

#include "engine/ETblJournal.h"
#include "storage/ETblFileManage.h"
#include "support/ByteFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ember;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFileLimit = 32 * 1024;

class TFuzzFile : public TAbstractFile {
public:
    explicit TFuzzFile(Bytes& data) : TAbstractFile(nullptr, "fuzz", false, false), data_(data) {}
    void SetSize(std::int32_t n) override {
        // A hostile journal may name any size below 2 GB: a file that large
        // is not made here.
        if (n > (1 << 26)) throw std::runtime_error("too large");
        data_.resize(static_cast<std::size_t>(std::max(n, 0)));
    }
    void Close() override {}
    void Flush() override {}
    void Open(bool) override {}
    std::int32_t Read(void* buffer, std::int32_t count) override {
        return ember_test::ReadBytesAt(data_, pos_, buffer, count);
    }
    std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override {
        return ember_test::SeekInBytes(static_cast<std::int64_t>(data_.size()), pos_, offset, origin);
    }
    std::int32_t Write(const void* buffer, std::int32_t count) override {
        if (count < 0 || pos_ + count > std::int64_t{1} << 26) return -1;
        if (pos_ + count > static_cast<std::int64_t>(data_.size())) data_.resize(static_cast<std::size_t>(pos_ + count));
        std::memcpy(data_.data() + pos_, buffer, static_cast<std::size_t>(count));
        pos_ += count;
        return count;
    }

private:
    Bytes& data_;
    std::int64_t pos_ = 0;
};

const char* const kNames[] = {"f.dat", "f.idx", "f.bif", "f.bdf"};
std::string FileName(std::uint8_t no) { return kNames[no & 3]; }

TemJournalStore StoreOf(std::map<std::string, Bytes>& files) {
    TemJournalStore store;
    store.Open = [&files](const std::string& name, bool create) -> TAbstractFile* {
        if (create) files[name].clear();
        if (!files.count(name)) throw std::runtime_error("no file " + name);
        return new TFuzzFile(files[name]);
    };
    store.Close = [](TAbstractFile* f) { delete f; };
    store.Exists = [&files](const std::string& name) { return files.count(name) != 0; };
    store.Delete = [&files](const std::string& name) { return files.erase(name) != 0; };
    return store;
}

// Reads the input front to back.
struct TInput {
    const std::uint8_t* p;
    std::size_t left;
    std::uint32_t Next(std::uint32_t bound) {
        std::uint32_t v = 0;
        for (int k = 0; k < 3 && left > 0; ++k, --left) v = v << 8 | *p++;
        return bound == 0 ? v : v % bound;
    }
};

// A few commits through redo records, their changes driven by the input.
void MakeJournal(std::map<std::string, Bytes>& files, TInput& in) {
    files["f.dat"].assign(1000 + in.Next(6000), 0);
    files["f.idx"].assign(in.Next(3000), 0);
    for (auto& [name, bytes] : files)
        for (auto& b : bytes) b = static_cast<std::uint8_t>(in.Next(256) ^ bytes.size());
    Bytes dat = files["f.dat"], idx = files["f.idx"];
    TFuzzFile datFile(files["f.dat"]), idxFile(files["f.idx"]);
    TemTableJournal journal("f.$jr", StoreOf(files));
    TAbstractFile* views[2] = {journal.Attach(&datFile, emJournalDat), journal.Attach(&idxFile, emJournalIdx)};
    journal.SetRedo(true);
    const int commits = 1 + static_cast<int>(in.Next(4));
    for (int c = 0; c < commits; ++c) {
        for (int op = static_cast<int>(in.Next(8)); op >= 0; --op) {
            TAbstractFile* f = views[in.Next(2)];
            const std::int32_t size = f->GetSize();
            if (in.Next(4) == 0) {
                f->SetSize(static_cast<std::int32_t>(in.Next(static_cast<std::uint32_t>(size) + 2000)));
                continue;
            }
            Bytes data(1 + in.Next(1500), static_cast<std::uint8_t>(in.Next(256)));
            const auto at = static_cast<std::int32_t>(in.Next(static_cast<std::uint32_t>(size) + 600));
            if (in.Next(2) == 0) {
                // The bytes there with a few changed: a record of runs.
                f->Seek(at, 0);
                const std::int32_t got = std::max(f->Read(data.data(), static_cast<std::int32_t>(data.size())), 0);
                std::fill(data.begin() + got, data.end(), 0);
                for (int k = static_cast<int>(in.Next(4)); k > 0; --k)
                    data[in.Next(static_cast<std::uint32_t>(data.size()))] ^= static_cast<std::uint8_t>(1 + in.Next(255));
            }
            f->Seek(at, 0);
            f->Write(data.data(), static_cast<std::int32_t>(data.size()));
        }
        if (in.Next(2) == 0)
            journal.CommitStatement();
        else
            journal.Commit();
    }
    TemRedoState kept;
    journal.Keep(kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::map<std::string, Bytes> files;
    TInput in{data + 1, size - 1};
    try {
        if (data[0] & 1) {
            MakeJournal(files, in);
            // Damage: bytes of the journal or of a file changed, or a file cut.
            while (in.left > 0) {
                auto it = files.begin();
                std::advance(it, in.Next(static_cast<std::uint32_t>(files.size())));
                Bytes& b = it->second;
                if (b.empty()) continue;
                if (in.Next(8) == 0)
                    b.resize(in.Next(static_cast<std::uint32_t>(b.size())));
                else
                    b[in.Next(static_cast<std::uint32_t>(b.size()))] ^= static_cast<std::uint8_t>(1 + in.Next(255));
            }
        } else {
            const std::size_t third = std::min(in.left / 3, kFileLimit);
            files["f.$jr"].assign(in.p, in.p + third);
            files["f.dat"].assign(in.p + third, in.p + 2 * third);
            files["f.idx"].assign(in.p + 2 * third, in.p + std::min(in.left, 3 * third));
        }
    } catch (const std::exception&) {
        return 0;
    }
    for (const bool readOnly : {true, false}) {
        try {
            emRecoverTableJournal("f.$jr", StoreOf(files), FileName, readOnly);
        } catch (const std::exception&) {
        }
    }
    try {
        const std::map<std::string, Bytes> once = files;
        emRecoverTableJournal("f.$jr", StoreOf(files), FileName, false);
        if (files != once) __builtin_trap();
    } catch (const std::exception&) {
    }
    return 0;
}
