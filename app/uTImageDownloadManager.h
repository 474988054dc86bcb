#pragma once
// Downloads images to files. A download's data is written to its file only
// when it begins with the signature of the image type that the file's
// extension names (.bmp, .gif, .jpg, .jpeg, .png); anything else (an error
// page, a placeholder in another format, another extension) is reported as
// failed. The events run on the receiver's thread (see uHandOver.h).

#include "app/uTLiveUpdate.h"

#include <functional>
#include <string>

class TImageDownloadManager {
public:
    using TFileEvent = std::function<void(const std::string& FileName)>;

    explicit TImageDownloadManager(QObject* Receiver = nullptr);

    // Downloads URL into FileName, which is also the download's tag; nothing
    // when that tag is busy.
    void Download(const std::string& FileName, const std::string& URL);
    void CancelAll();

    // True when Data begins with the signature of FileName's image type.
    static bool CheckSignature(const std::string& FileName, const std::string& Data);

    TFileEvent OnFailed;
    // The file has been written.
    TFileEvent OnComplete;

private:
    void DoFailed(const std::string& FileName);
    void DoComplete(const std::string& FileName, const std::string& Data);

    TLiveUpdate downloads_;
};
