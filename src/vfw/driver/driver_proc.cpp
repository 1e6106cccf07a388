/*
 * Routes driver messages to their handlers and manages the life of the per-open instance.
 * DispatchDriverMessage wraps Dispatch so that exceptions become return codes, and Dispatch turns
 * the untyped parameters into typed pointers for the handlers. The instance made for DRV_OPEN
 * travels through the host as driverId and comes back with later messages until DRV_CLOSE frees
 * it. Messages that can be served without an instance, or whose handler deals with a null one, are
 * tried first; the rest pass one shared null check before the instance is used as a reference.
 */
#include "driver/driver_proc.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "driver/compress_glue.h"
#include "driver/decompress_glue.h"
#include "driver/encoder_glue.h"
#include "driver/format_negotiation.h"
#include "driver/input_picture_glue.h"
#include "driver/instance_settings.h"
#include "platform/default_driver_proc.h"
#include "settings/config_dialog.h"

namespace kz9 {
namespace {

// What an fccHandler decides about an instance. OpenInstance copies the texts into the instance's
// own arrays, so no instance depends on these views.
struct Identity {
    DWORD fourCC;
    std::u16string_view description;
    std::u16string_view name;
    std::string_view registryKey;
};

constexpr Identity kIdentityKZ90 = {kFourCCKZ90, u"KZ90\u00AE Simple Profile ", u"KZ90",
                                    kRegistryKeyKZ90};
constexpr Identity kIdentityKZ91 = {kFourCCKZ91, u"KZ91\u00AE Advanced Profile", u"KZ91",
                                    kRegistryKeyKZ91};

// Accepts KZ90 in upper or lower case; any other value, 0 included, falls through to KZ91, so an
// open is not refused for its handler code.
const Identity& IdentityFor(DWORD fccHandler) {
    if (fccHandler == kFourCCKZ90 || fccHandler == MakeFourCC("kz90")) return kIdentityKZ90;
    return kIdentityKZ91;
}

template <typename Char, std::size_t N>
void CopyTerminated(std::array<Char, N>& to, std::basic_string_view<Char> from) {
    // Filling first and then copying at most N - 1 elements leaves the last one zero whatever the
    // source length: with N = 256, a text of 300 characters is cut to 255.
    to.fill(Char{});
    std::copy_n(from.begin(), std::min(from.size(), N - 1), to.begin());
}

// Copies a UTF-16 string into a fixed ICINFO field, terminated and zero-filled.
template <std::size_t N>
void CopyToInfoField(WCHAR (&to)[N], const std::array<char16_t, kInstanceNameLength>& from) {
    std::size_t i = 0;
    // Stopping at i + 1 < N keeps at least one element for the loop below, which writes the
    // terminator and clears the rest, so no old bytes of the host's buffer remain in the field.
    for (; i + 1 < N && i < from.size() && from[i] != 0; ++i) to[i] = static_cast<WCHAR>(from[i]);
    for (; i < N; ++i) to[i] = 0;
}

// driverId is the pointer DRV_OPEN returned, handed back by the host; before an open it is 0 and
// becomes null here.
DriverInstance* AsInstance(DWORD_PTR driverId) {
    return reinterpret_cast<DriverInstance*>(driverId);
}

// Reinterprets without checking: a parameter of 0 becomes a null pointer, which has to be tested
// before it is read.
template <typename T>
T* AsPointer(LPARAM param) {
    return reinterpret_cast<T*>(param);
}

// Works in two stages. The first switch passes the instance on as a pointer that may be null. The
// second serves messages that cannot work without one and takes it by reference. A new message of
// the second kind must be added both to the list of cases that checks for null and to the switch
// that calls the handlers, or it answers ICERR_UNSUPPORTED.
LRESULT Dispatch(DWORD_PTR driverId, HDRVR driverHandle, UINT message, LPARAM param1,
                 LPARAM param2) {
    DriverInstance* instance = AsInstance(driverId);
    // Hosts probe codecs before opening them: every message that needs an instance answers
    // ICERR_BADHANDLE without one.
    switch (message) {
        case DRV_OPEN:
            // The pointer itself is the result: null reads as 0, a failed open, and any other
            // value becomes the driverId of later messages.
            return reinterpret_cast<LRESULT>(OpenInstance(AsPointer<const ICOPEN>(param2)));
        case DRV_CLOSE:
            CloseInstance(instance);
            return 1;

        case ICM_COMPRESS_GET_SIZE:
            return HandleCompressGetSize(AsPointer<const BITMAPINFOHEADER>(param1));
        case ICM_GETINFO:
            return HandleGetInfo(instance, AsPointer<ICINFO>(param1), param2);
        case ICM_CONFIGURE:
            return HandleConfigure(instance, param1);
        case ICM_ABOUT:
            return HandleAbout(param1);
        case ICM_GETSTATE:
            return GetState(instance, AsPointer<void>(param1), param2);

        case ICM_COMPRESS_QUERY:
            return HandleCompressQuery(instance, AsPointer<const BITMAPINFOHEADER>(param1),
                                       AsPointer<const BITMAPINFOHEADER>(param2));
        case ICM_COMPRESS_GET_FORMAT:
            return HandleCompressGetFormat(instance, AsPointer<const BITMAPINFOHEADER>(param1),
                                           AsPointer<BITMAPINFOHEADER>(param2));
        case ICM_DECOMPRESS_GET_FORMAT:
            return HandleDecompressGetFormat(instance, AsPointer<const BITMAPINFOHEADER>(param1),
                                             AsPointer<BITMAPINFOHEADER>(param2));
        case ICM_DECOMPRESS_QUERY: {
            // The plain query is rewritten as an extended one so that both forms share one set of
            // checks. Null headers stay null in the record and are judged by the handler.
            const ICDECOMPRESSEX ex =
                MakeDecompressExRecord(AsPointer<const BITMAPINFOHEADER>(param1),
                                       AsPointer<const BITMAPINFOHEADER>(param2));
            return HandleDecompressQuery(instance, &ex);
        }
        case ICM_DECOMPRESSEX_QUERY:
            return HandleDecompressQuery(instance, AsPointer<const ICDECOMPRESSEX>(param1));
        default:
            break;
    }

    // What the first switch did not take and lies below ICM_USER is a general driver message, not
    // a codec one, and gets the system's default treatment.
    if (message < ICM_USER) {
        return platform::CallDefaultDriverProc(0, driverHandle, message, param1, param2);
    }

    switch (message) {
        case ICM_COMPRESS_BEGIN:
        case ICM_COMPRESS:
        case ICM_COMPRESS_END:
        case ICM_COMPRESS_FRAMES_INFO:
        case ICM_DECOMPRESS_BEGIN:
        case ICM_DECOMPRESS:
        case ICM_DECOMPRESS_END:
        case ICM_DECOMPRESSEX_BEGIN:
        case ICM_DECOMPRESSEX:
        case ICM_DECOMPRESSEX_END:
        case ICM_USER_SET_REFERENCE_PICTURE:
        case ICM_USER_SET_SCALING:
        case ICM_USER_SET_ENCODER_FLAG:
        case ICM_USER_GET_PICTURE:
        case ICM_SETSTATE:
            // Unknown messages leave through the default below, so they answer ICERR_UNSUPPORTED
            // with or without an instance; the listed ones need it from here on.
            if (instance == nullptr) return ICERR_BADHANDLE;
            break;
        default:
            return ICERR_UNSUPPORTED;
    }

    DriverInstance& self = *instance;
    switch (message) {
        case ICM_COMPRESS_BEGIN:
            return HandleCompressBegin(self, AsPointer<const BITMAPINFOHEADER>(param1),
                                       AsPointer<const BITMAPINFOHEADER>(param2));
        case ICM_COMPRESS:
            return HandleCompress(self, AsPointer<ICCOMPRESS>(param1));
        case ICM_COMPRESS_END:
            return HandleCompressEnd(self);
        case ICM_COMPRESS_FRAMES_INFO:
            return HandleCompressFramesInfo(self, AsPointer<const ICCOMPRESSFRAMES>(param1));
        case ICM_DECOMPRESS_BEGIN: {
            const ICDECOMPRESSEX ex =
                MakeDecompressExRecord(AsPointer<const BITMAPINFOHEADER>(param1),
                                       AsPointer<const BITMAPINFOHEADER>(param2));
            return HandleDecompressBegin(self, &ex);
        }
        case ICM_DECOMPRESSEX_BEGIN:
            return HandleDecompressBegin(self, AsPointer<const ICDECOMPRESSEX>(param1));
        case ICM_DECOMPRESS: {
            const auto* plain = AsPointer<const ICDECOMPRESS>(param1);
            // The record is built by reading through this pointer, so null has to be caught before
            // the conversion and not in the handler.
            if (plain == nullptr) return ICERR_BADPARAM;
            return HandleDecompress(self, MakeDecompressExRecord(*plain));
        }
        case ICM_DECOMPRESSEX: {
            const auto* ex = AsPointer<const ICDECOMPRESSEX>(param1);
            if (ex == nullptr) return ICERR_BADPARAM;
            return HandleDecompress(self, *ex);
        }
        case ICM_DECOMPRESS_END:
        case ICM_DECOMPRESSEX_END:
            return HandleDecompressEnd(self);
        case ICM_USER_SET_REFERENCE_PICTURE:
            return HandleSetReferencePicture(self, param1, param2);
        case ICM_USER_SET_SCALING:
            return HandleSetScaling(self, param1, param2);
        case ICM_USER_SET_ENCODER_FLAG:
            return HandleSetEncoderFlag(self, param1, param2);
        case ICM_USER_GET_PICTURE:
            return HandleGetPicture(self, AsPointer<BITMAPINFOHEADER>(param1),
                                    AsPointer<void>(param2));
        case ICM_SETSTATE:
            return SetState(self, AsPointer<const void>(param1), param2);
        default:
            return ICERR_UNSUPPORTED;
    }
}

}  // namespace

LRESULT DispatchDriverMessage(DWORD_PTR driverId, HDRVR driverHandle, UINT message, LPARAM param1,
                              LPARAM param2) noexcept {
    // No error leaves the driver as an exception; the only throwing operations are allocations.
    try {
        return Dispatch(driverId, driverHandle, message, param1, param2);
    } catch (...) {
        // The answer must fit the message: 0 from DRV_OPEN means no instance, 1 is the usual
        // answer to DRV_CLOSE, and a codec message can carry an error code.
        return message == DRV_OPEN ? 0 : (message == DRV_CLOSE ? 1 : ICERR_MEMORY);
    }
}

// The two try blocks separate two outcomes: without memory for the instance the open fails with
// null, while a failure in the set-up after it still yields an instance with the defaults it has
// so far.
DriverInstance* OpenInstance(const ICOPEN* open) noexcept {
    std::unique_ptr<DriverInstance> instance;
    try {
        instance = std::make_unique<DriverInstance>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    try {
        // The defaults come from the member initialisers; a null ICOPEN (an open outside the
        // compression manager, e.g. for configuration) is treated as an fccHandler of 0, which
        // gives the Advanced Profile identity with its registry values, so that every later
        // message still has a complete instance to work on.
        const Identity& id = IdentityFor(open != nullptr ? open->fccHandler : 0);
        instance->fourCC = id.fourCC;
        CopyTerminated(instance->description, id.description);
        CopyTerminated(instance->name, id.name);
        // The identity, with its registry key, is in place before the loader is given the
        // instance.
        CopyTerminated(instance->registryKey, id.registryKey);
        LoadInstanceRegistryValues(*instance);
    } catch (...) {
        // Registry values that could not be read keep their defaults.
    }
    // Ownership passes to the caller and returns to a unique_ptr in CloseInstance.
    return instance.release();
}

void CloseInstance(DriverInstance* instance) noexcept {
    if (instance == nullptr) return;
    // Takes ownership back, so the instance itself is freed on return, after the steps below have
    // released what it refers to.
    std::unique_ptr<DriverInstance> owned(instance);
    ReleaseInputPicture(*owned);
    // The decoder object may be working on the encoder's state, so the decompress side ends before
    // the encoder is destroyed.
    EndDecompression(owned->decompress);
    // Hosts do not always send ICM_COMPRESS_END: close ends a running compression too.
    DestroyInstanceEncoder(*owned);
}

LRESULT HandleGetInfo(const DriverInstance* instance, ICINFO* info, LPARAM size) {
    // A null buffer asks for the size needed. This is tested before the instance, so the question
    // can be answered before an open.
    if (info == nullptr) return static_cast<LRESULT>(sizeof(ICINFO));
    if (instance == nullptr) return ICERR_BADHANDLE;
    // A buffer too small for the whole structure gets nothing written and the answer 0.
    if (size < static_cast<LPARAM>(sizeof(ICINFO))) return 0;
    info->dwSize = sizeof(ICINFO);
    info->fccType = ICTYPE_VIDEO;
    info->fccHandler = instance->fourCC;
    info->dwFlags = kCodecFlags;
    info->dwVersion = kDriverVersion;
    info->dwVersionICM = ICVERSION;
    CopyToInfoField(info->szName, instance->name);
    CopyToInfoField(info->szDescription, instance->description);
    return static_cast<LRESULT>(sizeof(ICINFO));
}

// Needs no instance, as the bound follows from the picture size alone: 320 by 240 gives 2 * 76800
// + 4096 = 157696 bytes.
LRESULT HandleCompressGetSize(const BITMAPINFOHEADER* input) {
    if (input == nullptr) return ICERR_BADPARAM;
    // The answer is held to the 32-bit range a host reads it in.
    return static_cast<LRESULT>(std::clamp<std::int64_t>(
        CompressedFrameBound(input->biWidth, input->biHeight),
        std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

LRESULT HandleConfigure(DriverInstance* instance, LPARAM param1) {
    // The query opens no dialog and is answered before the instance check; any other param1 is
    // taken as the parent window's handle.
    if (param1 == kQueryParam) return ICERR_OK;
    if (instance == nullptr) return ICERR_BADHANDLE;
    // This array may be filled to its end without a terminator, so the search is bounded by the
    // array: the text ends at the first 0 or at the last element. The registry key below is always
    // terminated and needs no such care.
    const std::string_view root(
        instance->rootDirectory.data(),
        static_cast<std::size_t>(
            std::find(instance->rootDirectory.begin(), instance->rootDirectory.end(), '\0') -
            instance->rootDirectory.begin()));
    const std::string_view key(instance->registryKey.data());
    if (RunConfigurationDialog(reinterpret_cast<HWND>(param1), instance->settings, root, key) ==
        DialogOutcome::kOk) {
        // A running encoder works from a configuration made earlier, so accepted settings have to
        // be passed on to it. Any other outcome skips this and still answers ICERR_OK.
        ReconfigureInstanceEncoder(*instance);
    }
    return ICERR_OK;
}

LRESULT HandleAbout(LPARAM param1) {
    return param1 == kQueryParam ? ICERR_OK : ICERR_UNSUPPORTED;
}

}  // namespace kz9
