// Segment decryption of the installer's Blowfish and DES against OpenSSL's
// BF-CBC and DES-CBC (legacy provider) on the same encrypted buffers.
#include "bench_support.h"
#include "payload/block_cipher.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "payload/key_provider.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QList>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>

namespace {

// encryptCbc is expected to turn each 65536-byte plaintext into a 65552-byte segment: 8 bytes of
// IV, the ciphertext, and a full 8-byte block of padding, since 65536 is already a multiple of the
// block size. Both contenders step through the payload by this length, so the constants must
// change together.
constexpr int Segments = 64; // 4 MiB of plaintext
constexpr int Plain = 65536;
constexpr int Segment = 65552;

// Lets unique_ptr release the fetched cipher on every way out of openssl(), including the early
// return after a failed setup.
struct CipherDeleter {
    void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
};
struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

const char *openSslName(bool blowfish) { return blowfish ? "BF-CBC" : "DES-CBC"; }

const quint8 *key() { return KeyProviderDefault::instance().key(); }

// The same payload for both contenders: 64 full segments made by our encryptCbc.
const QByteArray &payload(bool blowfish)
{
    static QByteArray cache[2];
    QByteArray &data = cache[blowfish ? 1 : 0];
    // One cache entry per cipher, filled on first use. Both contenders call payload() before their
    // timed loop, so the encryption is never measured.
    if (data.isEmpty()) {
        std::unique_ptr<CBlockCipher> cipher;
        if (blowfish)
            cipher = std::make_unique<CBlowFish>(key());
        else
            cipher = std::make_unique<CDes>(key());
        QByteArray plain(Plain, '\0');
        // The cast keeps the low byte, so the pattern wraps: i = 8 gives 255 and i = 9 gives 286 -
        // 256 = 30.
        for (int i = 0; i < Plain; ++i)
            plain[i] = char(i * 31 + 7);
        const quint8 iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (int s = 0; s < Segments; ++s)
            data += cipher->encryptCbc(plain, iv);
    }
    return data;
}

void ours(benchmark::State &state, bool blowfish)
{
    std::unique_ptr<CBlockCipher> cipher;
    if (blowfish)
        cipher = std::make_unique<CBlowFish>(key());
    else
        cipher = std::make_unique<CDes>(key());
    const QByteArray &data = payload(blowfish);
    QByteArray work(Segment, '\0');
    for (auto _ : state) {
        for (int s = 0; s < Segments; ++s) {
            // decryptCbc is handed a writable buffer and no separate output, so it gets a fresh
            // copy of the segment. Running it on the cached payload would spoil the input of later
            // iterations and of the other contender. The copy counts towards our time.
            std::memcpy(work.data(), data.constData() + qsizetype(s) * Segment, Segment);
            if (cipher->decryptCbc(work.data(), Segment) != Plain)
                state.SkipWithError("segment did not decrypt");
        }
        benchmark::DoNotOptimize(work.data());
    }
    // Counts plaintext, not segment bytes: 64 * 65536 = 4194304 per iteration. openssl() uses the
    // same formula, which keeps the two throughputs comparable.
    state.SetBytesProcessed(state.iterations() * Segments * Plain);
}

void openssl(benchmark::State &state, bool blowfish)
{
    // Blowfish and DES live in the legacy provider; loaded once for the whole run.
    static OSSL_PROVIDER *const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one, so
    // it has to be loaded by hand next to the legacy provider.
    static OSSL_PROVIDER *const standard = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)standard;
    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(EVP_CIPHER_fetch(nullptr, openSslName(blowfish), nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> ctx(EVP_CIPHER_CTX_new());
    // The order matters: select the cipher, set the key length, and only then pass the key.
    // Blowfish takes keys of variable length and defaults to 16 bytes in OpenSSL, so a key passed
    // first would be read past the 8 bytes meant here.
    if (!cipher || !ctx || !EVP_DecryptInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, nullptr)
        || !EVP_CIPHER_CTX_set_key_length(ctx.get(), 8)
        || !EVP_DecryptInit_ex2(ctx.get(), nullptr, key(), nullptr, nullptr)) {
        state.SkipWithError("OpenSSL cipher unavailable");
        return;
    }
    const QByteArray &data = payload(blowfish);
    // EVP_DecryptUpdate may need room for its input plus one block: 65544 + 8 = 65552, exactly one
    // segment.
    QByteArray out(Segment, '\0');
    auto *dest = reinterpret_cast<unsigned char *>(out.data());
    for (auto _ : state) {
        for (int s = 0; s < Segments; ++s) {
            const auto *segment = reinterpret_cast<const unsigned char *>(data.constData()) + qsizetype(s) * Segment;
            int written = 0;
            int last = 0;
            // The null cipher and key keep those set before the loop; only the IV changes, taken
            // from the first 8 bytes of the segment. Update then holds back the last block and
            // writes 65536 bytes, and Final checks that block, finds it to be all padding and adds
            // 0, so the sum must equal Plain.
            if (!EVP_DecryptInit_ex2(ctx.get(), nullptr, nullptr, segment, nullptr)
                || !EVP_DecryptUpdate(ctx.get(), dest, &written, segment + 8, Segment - 8)
                || !EVP_DecryptFinal_ex(ctx.get(), dest + written, &last) || written + last != Plain)
                state.SkipWithError("segment did not decrypt");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * Segments * Plain);
}

BENCHMARK_CAPTURE(ours, Blowfish, true)->Name("BlowfishCbc/ours")->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl, Blowfish, true)->Name("BlowfishCbc/openssl")->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, Des, false)->Name("DesCbc/ours")->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl, Des, false)->Name("DesCbc/openssl")->Repetitions(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The names repeat those given at registration; a renamed benchmark must be renamed here too.
    return bench::runMain(argc, argv, bench::Timing::Cpu,
                          {{"Blowfish-CBC ours/openssl", "throughput", 0.9, "BlowfishCbc/ours", "BlowfishCbc/openssl"},
                           {"DES-CBC ours/openssl", "throughput", 0.8, "DesCbc/ours", "DesCbc/openssl"}});
}
