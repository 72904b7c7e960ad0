// Under ThreadSanitizer: FFmpeg and Mesa's llvmpipe are not built with it, so the ordering their
// own atomics give (frame-thread progress, buffer pools, the rasteriser's queues) is invisible
// and shows as races on memory they hand over. Reports with a frame in those libraries are set
// aside; races between this system's own threads are still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libavcodec.so\n"
           "race:libavutil.so\n"
           "race:libavformat.so\n"
           "race:swrast_dri.so\n"
           "mutex:swrast_dri.so\n"
           "deadlock:swrast_dri.so\n";
}
#endif
