/*
 * Reads the running time and picture size of a local media file with FFmpeg's libavformat. Both
 * public methods zero their results, open the file through OpenMedia and leave the zeros standing
 * when that gives nothing. The caller's cancel flag is handed to the library as an interrupt
 * callback, so it must outlive the call; null means the call cannot be cancelled.
 */
#include "app/uTMMSystem.h"

#include <climits>
#include <memory>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

namespace {

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

// The library polls this during blocking work and gives up on 1.
int Interrupted(void* opaque) {
    auto* cancel = static_cast<const std::atomic<bool>*>(opaque);
    return cancel != nullptr && cancel->load(std::memory_order_acquire) ? 1 : 0;
}

// Damaged files make the demuxers complain on stderr; the catalog only
// wants the numbers.
void QuietLibrary() {
    // The log level belongs to the whole process, so setting it once is enough.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

Input OpenMedia(const std::string& fileName, const std::atomic<bool>* cancel) {
    QuietLibrary();
    if (fileName.empty()) return nullptr;
    // Allocated by hand so that the interrupt callback is in place before the file is opened.
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) return nullptr;
    context->interrupt_callback.callback = Interrupted;
    context->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(cancel);
    AVDictionary* options = nullptr;
    // Also keeps a playlist-like file from making the library open network addresses.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // "file:" keeps a name with a colon from being taken as a protocol.
    std::string url = "file:" + fileName;
    int rc = avformat_open_input(&context, url.c_str(), nullptr, &options);  // frees context on failure
    // The library leaves the options it did not use in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&options);
    if (rc < 0) return nullptr;
    Input input(context);
    if (avformat_find_stream_info(context, nullptr) < 0) return nullptr;
    // A cancel may come while the probe still succeeds; the result is dropped then too.
    if (Interrupted(const_cast<std::atomic<bool>*>(cancel))) return nullptr;
    return input;
}

int ClampSeconds(std::int64_t seconds) {
    if (seconds <= 0) return 0;
    return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

// The container's running time; when it has none, the longest stream's.
int SecondsOf(const AVFormatContext& context) {
    // Counted in microseconds and cut to whole seconds: 90,500,000 gives 90.
    if (context.duration != AV_NOPTS_VALUE && context.duration > 0)
        return ClampSeconds(context.duration / AV_TIME_BASE);
    std::int64_t best = 0;
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        const AVStream* s = context.streams[i];
        if (s->duration == AV_NOPTS_VALUE || s->duration <= 0 || s->time_base.den == 0) continue;
        // Rounds to the nearest second, unlike the division above: 8,145,000 ticks of 1/90000 are
        // 90.5 seconds and give 91.
        std::int64_t secs = av_rescale_q(s->duration, s->time_base, AVRational{1, 1});
        if (secs > best) best = secs;
    }
    return ClampSeconds(best);
}

}  // namespace

void TMMSystem::GetMediaInfo(const std::string& FileName, int& Seconds, int& Width, int& Height,
                             const std::atomic<bool>* Cancel) {
    Seconds = Width = Height = 0;
    Input input = OpenMedia(FileName, Cancel);
    if (!input) return;
    Seconds = SecondsOf(*input);
    int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // A negative index means no video stream, as in a sound file: Seconds stays set and the size
    // stays 0 by 0.
    if (video >= 0) {
        const AVCodecParameters* p = input->streams[video]->codecpar;
        // Both sides or neither, so a caller never gets a width without a height.
        if (p->width > 0 && p->height > 0) {
            Width = p->width;
            Height = p->height;
        }
    }
}

void TMMSystem::GetDuration(const std::string& FileName, int& Seconds, const std::atomic<bool>* Cancel) {
    Seconds = 0;
    Input input = OpenMedia(FileName, Cancel);
    if (input) Seconds = SecondsOf(*input);
}
