// A hook for ALSA's hooks PCM that lets one opener at a time hold each direction of a
// device, as a sound card's device does: the tests' stand-in for a busy device, since the
// private sound server's devices never are. While a PCM with the hook is open it holds an
// exclusive lock on a file; another open of the same direction fails with EBUSY, which is
// what snd_pcm_open answers for a card's device that another program has open.
//
//   pcm_hook_type.tolvane_exclusive { lib "/path/libtolvane_exclusive_pcm.so"
//                                     install "tolvane_exclusive_install" }
//   pcm.held { type hooks slave.pcm "pulse"
//              hooks.0 { type tolvane_exclusive hook_args.lock "/path/lock" } }
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

int Release(snd_pcm_hook_t* Hook) {
    close(int(reinterpret_cast<std::intptr_t>(snd_pcm_hook_get_private(Hook))));
    return 0;
}

}  // namespace

extern "C" int tolvane_exclusive_install(snd_pcm_t* Pcm, snd_config_t* Args) {
    const char* lock = nullptr;
    if (Args) {
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, Args) {
            snd_config_t* n = snd_config_iterator_entry(i);
            const char* id;
            if (snd_config_get_id(n, &id) < 0) continue;
            if (std::strcmp(id, "lock") || snd_config_get_string(n, &lock) < 0) {
                SNDERR("tolvane_exclusive takes only lock, a path");
                return -EINVAL;
            }
        }
    }
    if (!lock) {
        SNDERR("tolvane_exclusive needs lock, a path");
        return -EINVAL;
    }
    // One lock file per direction, as a card's device has a playback and a capture side.
    std::string path = std::string(lock) + (snd_pcm_stream(Pcm) == SND_PCM_STREAM_PLAYBACK ? ".playback" : ".capture");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int err = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        return -err;
    }
    snd_pcm_hook_t* hook;
    int err =
        snd_pcm_hook_add(&hook, Pcm, SND_PCM_HOOK_TYPE_CLOSE, Release, reinterpret_cast<void*>(std::intptr_t(fd)));
    if (err < 0) close(fd);
    return err;
}
extern "C" {
SND_DLSYM_BUILD_VERSION(tolvane_exclusive_install, SND_PCM_DLSYM_VERSION)
}
