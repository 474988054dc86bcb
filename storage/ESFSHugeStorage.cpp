// The multi-part file as the byte space of a container.
#include <memory>

#include "storage/ESFSEngine.h"
#include "storage/ESFSFileCtrl.h"

namespace ember {

namespace {

// Adapts a multi-part file to the positioned reads and writes of a container's storage. Each
// transfer first seeks the one shared file position, so two transfers must not interleave.
// Exceptions in a transfer become a count of 0, while those from sizing and flushing reach the
// caller.
class THugeFileStorage : public TESFSStorage {
public:
    explicit THugeFileStorage(std::unique_ptr<TESFSHugeFile> F) : File(std::move(F)) {}
    ~THugeFileStorage() override {
        try {
            // An exception leaving a destructor would end the program, so a failed close goes
            // unreported here; call Flush first to learn of write errors.
            File->Close();
        } catch (...) {
        }
    }
    int64_t GetSize() override { return File->GetSize(); }
    void SetSize(int64_t NewSize) override { File->SetSize(NewSize); }
    int32_t ReadAt(int64_t Position, void* Buffer, int32_t Count) override {
        try {
            // A position equal to the size passes and goes on to Read; with size 100, position 101
            // returns 0 without seeking.
            if (Position < 0 || Position > File->GetSize()) return 0;
            File->Seek(soFromBeginning, Position);
            return File->Read(Buffer, Count);
        } catch (...) {
            return 0;  // reported as a short read
        }
    }
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override {
        try {
            if (Position < 0) return 0;
            File->Seek(soFromBeginning, Position);
            return File->Write(Buffer, Count);
        } catch (...) {
            return 0;  // reported as a short write
        }
    }
    void Flush() override { File->Flush(); }
    void StartWriteback() override { File->StartWriteback(); }

private:
    std::unique_ptr<TESFSHugeFile> File;
};

}  // namespace

std::unique_ptr<TESFSStorage> OpenESFSHugeFileStorage(const std::string& FileName, bool Create, bool ReadOnly,
                                                      bool Exclusive, bool InMemory, int64_t PartSize) {
    auto file = std::make_unique<TESFSHugeFile>(FileName, ReadOnly, Exclusive, InMemory, PartSize);
    // Opening an existing chain accepts one that ends early after at least one good part; creating
    // does not. Failure gives nullptr and drops LastError with the file, whereas a part size below
    // 380 raises in the constructor above.
    if (!file->Open(Create, !Create)) return nullptr;
    return std::make_unique<THugeFileStorage>(std::move(file));
}

}  // namespace ember
