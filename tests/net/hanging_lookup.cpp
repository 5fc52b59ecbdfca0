// Preloaded into the lookup test: a name under "hang.test" takes kHangSeconds
// to fail, as with a resolver that does not answer; every other name goes to
// the system's lookup.

#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr unsigned kHangSeconds = 5;

bool hangs(const char* node) {
    if (!node) return false;
    const std::size_t n = std::strlen(node);
    constexpr char kSuffix[] = "hang.test";
    return n >= sizeof kSuffix - 1 && std::strcmp(node + n - (sizeof kSuffix - 1), kSuffix) == 0;
}

}  // namespace

extern "C" {

// The test looks for this to know the shim is in place.
int qyx_hanging_lookup_seconds() { return kHangSeconds; }

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    if (hangs(node)) {
        sleep(kHangSeconds);
        return EAI_AGAIN;
    }
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real ? real(node, service, hints, res) : EAI_FAIL;
}

}  // extern "C"
