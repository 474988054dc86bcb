/*
 * Fetches images through a TLiveUpdate and keeps those whose first bytes fit the file's extension.
 * The file name serves as the download's tag, so each end comes back naming its file. DoComplete
 * tests the bytes and writes the file; a rejected or unwritten image ends in OnFailed, just like a
 * broken transfer.
 */
#include "app/uTImageDownloadManager.h"

#include "app/uTFileUtils.h"
#include "platform/Files.h"

#include <string_view>

TImageDownloadManager::TImageDownloadManager(QObject* Receiver) : downloads_(Receiver) {
    downloads_.OnFailed = [this](const std::string& tag) { DoFailed(tag); };
    downloads_.OnComplete = [this](const std::string& tag, const std::string& text) { DoComplete(tag, text); };
}

void TImageDownloadManager::Download(const std::string& FileName, const std::string& URL) {
    downloads_.Download(FileName, URL);
}

void TImageDownloadManager::CancelAll() {
    downloads_.CancelAll();
}

bool TImageDownloadManager::CheckSignature(const std::string& FileName, const std::string& Data) {
    std::string ext = rtl::LowerFileName(rtl::ExtractFileExt(FileName));
    std::string_view signature;
    if (ext == ".bmp")
        signature = "BM";
    else if (ext == ".gif")
        signature = "GIF";
    else if (ext == ".jpg" || ext == ".jpeg")
        signature = "\xFF\xD8";
    else if (ext == ".png")
        signature = std::string_view("\x89PNG\r\n\x1A\n", 8);
    else
        return false;
    // substr stops at the end of short data, so 5 bytes offered as a .png compare unequal instead
    // of raising.
    return std::string_view(Data).substr(0, signature.size()) == signature;
}

void TImageDownloadManager::DoFailed(const std::string& FileName) {
    if (OnFailed) OnFailed(FileName);
}

// The signature goes first: SaveStringToFile removes an existing file, so data of the wrong type
// must not reach it.
void TImageDownloadManager::DoComplete(const std::string& FileName, const std::string& Data) {
    // A file that could not be written is a failure too: the receiver would
    // otherwise go looking for an image that is not there.
    if (CheckSignature(FileName, Data) && TFileUtils::SaveStringToFile(FileName, Data)) {
        if (OnComplete) OnComplete(FileName);
    } else if (OnFailed) {
        OnFailed(FileName);
    }
}
