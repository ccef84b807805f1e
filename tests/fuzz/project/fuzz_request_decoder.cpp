// Feeds the service's request decoder with arbitrary bodies. The first byte chooses whether
// the rest is the body as received (exercising the zstd layer) or CBOR that is compressed
// first (so that mutations reach the CBOR reader). A decoded request must encode again and
// decode to the same call; anything but a clean refusal (RtcDecodeError) is a finding.
#include "rtccodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    kv::RtcLimits limits;
    limits.maxBodyBytes = 1 << 20;
    limits.maxDecodedBytes = 4 << 20;
    limits.maxRows = 100000;
    limits.maxItems = 1000000;
    limits.maxStringBytes = 1 << 20;
    const QByteArrayView rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const QByteArray body = (data[0] & 1) ? rest.toByteArray() : kv::compressBody(rest, 1);
    kv::RtcRequest request;
    try {
        request = kv::decodeRequest(body, limits);
    } catch (const kv::RtcDecodeError &) {
        return 0;
    }
    const kv::RtcRequest again = kv::decodeRequest(kv::encodeRequest(request, 1));
    if (again.call != request.call || again.params.count() != request.params.count())
        abort();
    return 0;
}
