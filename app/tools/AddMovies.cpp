// lumetra-addmovies APPPATH FILE...: catalogues video files in the catalog
// of the Lumetra whose folder is APPPATH, as "Add Movies..." does, without
// windows. Scripts use it to prepare a populated catalog.

#include "app/uApplication.h"
#include "app/uTMyMediaDB.h"
#include "dataset/EmberStartup.h"

#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: lumetra-addmovies APPPATH FILE...\n");
        return 2;
    }
    int rc = 0;
    ember::EmberStartup();
    try {
        SetAppPath(argv[1]);
        CreateFolder(DataFolder());
        InitFileTypes();
        auto catalog = std::make_unique<TMyMediaDB>();
        catalog->Open(DataFolder() + "/MyMedia.edb");
        // One run: the names are read once and the new rows made durable once.
        catalog->BeginAdding();
        for (int i = 2; i < argc; ++i) {
            const std::string path = argv[i];
            if (FileTypeOf(path) != "Video") {
                std::fprintf(stderr, "not a video file: %s\n", argv[i]);
                rc = 1;
                continue;
            }
            const std::size_t slash = path.rfind('/');
            const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
            const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            catalog->AddMedia(dir, name, FileSizeOf(path), TitleFromFileName(path), 0, "", "", "", "", "");
        }
        catalog->EndAdding();
        DoneFileTypes();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumetra-addmovies: %s\n", e.what());
        rc = 1;
    }
    ember::EmberShutdown();
    return rc;
}
