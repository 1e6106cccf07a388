/* KZ9 video codec: the public C interface.
 *
 * Opaque handles, a status for every call, and small records that carry their own size so that
 * they can grow without breaking callers: fill a record with its defaults function (or set
 * struct_size to sizeof the record) before passing it in. Pictures are views into the codec's
 * own buffers, valid until the next call that sends data to, or destroys, the same handle.
 *
 * Nothing here prints, writes files or keeps process-wide state that callers can see; the
 * codec's diagnostics reach the optional callback of the configuration. One handle is used by
 * one thread at a time; different handles may be used on different threads.
 */
#ifndef KZ9_KZ9_H
#define KZ9_KZ9_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(KZ9_SHARED_BUILD)
#define KZ9_API __declspec(dllexport)
#elif defined(_WIN32) && defined(KZ9_SHARED)
#define KZ9_API __declspec(dllimport)
#elif defined(__GNUC__)
#define KZ9_API __attribute__((visibility("default")))
#else
#define KZ9_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this header describes: major changes break callers, minor ones add. */
#define KZ9_VERSION_MAJOR 1
#define KZ9_VERSION_MINOR 0
#define KZ9_VERSION_PATCH 0
#define KZ9_VERSION_NUMBER(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))

/* KZ9_VERSION_NUMBER of the library that is running. */
KZ9_API uint32_t kz9_version(void);
/* "major.minor.patch" of the library that is running. */
KZ9_API const char* kz9_version_string(void);

/* ------------------------------------------------------------------------------------------ */
/* Status */

typedef enum kz9_status {
    KZ9_OK = 0,
    /* The frame was decoded, but a partition ended before its syntax did: the picture holds
     * what the frame defines, with the missing bits read as zero. */
    KZ9_DATA_RAN_OUT = 1,
    /* Nothing to hand out yet (no picture decoded). */
    KZ9_NO_PICTURE = 2,

    /* Refused: nothing changed but what the frame's first header fields say. */
    KZ9_REFUSED_VERSION = -1,    /* a key frame of a bitstream version above 6 */
    KZ9_REFUSED_SIZE = -2,       /* a size beyond the configured cap, or no size yet */
    KZ9_REFUSED_ALLOCATION = -3, /* memory could not be allocated */
    KZ9_REFUSED_STREAM = -4,     /* a frame this stream's state cannot decode */
    KZ9_INTERNAL_ERROR = -5,     /* a fault inside decoding; the handle stays usable */
    KZ9_BAD_ARGUMENT = -6,       /* a null handle or record, a record too small, a bad value */
    KZ9_UNSUPPORTED = -7,        /* an output format or feature this build does not offer */
    KZ9_OUTPUT_FULL = -8         /* a compressed frame did not fit its buffer; not coded */
} kz9_status;

/* A short English description of a status; never null. */
KZ9_API const char* kz9_status_string(kz9_status status);

/* ------------------------------------------------------------------------------------------ */
/* Processor features */

/* Instruction sets the codec's processor-specific routines may use. Whatever the mask says, a
 * set is used only where the processor and the operating system run it; every selection gives
 * the same pictures, except that the 64-bit-register member set of the colour converters
 * (KZ9_CPU_MMX) has results of its own, as on the Windows driver. */
#define KZ9_CPU_MMX 0x01u
#define KZ9_CPU_SSE 0x02u /* the integer extensions of the 64-bit registers */
#define KZ9_CPU_SSE2 0x04u
#define KZ9_CPU_SSSE3 0x08u
#define KZ9_CPU_SSE41 0x10u
#define KZ9_CPU_AVX2 0x20u
#define KZ9_CPU_ALL 0xffffffffu

/* The sets this processor and operating system run (a subset of the constants above). */
KZ9_API uint32_t kz9_cpu_flags(void);

/* ------------------------------------------------------------------------------------------ */
/* Decoder */

typedef struct kz9_decoder kz9_decoder;

typedef enum kz9_diagnostic_kind {
    /* A frame's data ended before its syntax did; it was decoded with the missing bits read as
     * zero. value1 = the frame's size in bytes. */
    KZ9_DIAGNOSTIC_DATA_RAN_OUT = 1,
    /* A frame was refused. value1 = its kz9_status. */
    KZ9_DIAGNOSTIC_REFUSED = 2
} kz9_diagnostic_kind;

typedef struct kz9_diagnostic {
    kz9_diagnostic_kind kind;
    uint32_t frame_number; /* frames this decoder was sent before this one */
    int64_t value1;
    int64_t value2;
    const char* message; /* English, for logs */
} kz9_diagnostic;

typedef void (*kz9_diagnostic_callback)(void* user, const kz9_diagnostic* diagnostic);

typedef struct kz9_decoder_config {
    uint32_t struct_size;
    /* KZ9_CPU_* sets the decoder may use (default KZ9_CPU_ALL). */
    uint32_t cpu_flags;
    /* Post-processing of the display picture: 0 none, 1..8 the codec's levels (4 and 5 the
     * deblocking ones, 6 deblocking and deringing); a level above 8 behaves as level 2.
     * Default 0. */
    int32_t postproc_level;
    /* 1: interlaced frames are deinterlaced before display. Default 0. */
    int32_t deinterlace;
    /* Luma of the display picture clamped to black_clamp..white_clamp when non-zero. */
    int32_t black_clamp;
    int32_t white_clamp;
    /* Noise added to the display picture's luma (0 none, the codec's levels otherwise). */
    int32_t add_noise;
    /* Largest coded width x height accepted (0: the format's limit, 4080 x 4080). */
    int64_t max_picture_area;
    /* Optional: receives the decoder's diagnostics during kz9_decoder_send_frame. */
    kz9_diagnostic_callback diagnostic;
    void* diagnostic_user;
    /* Threads that post-process and convert each picture, the caller's included: 1 (the
     * default) starts none, 0 takes as many as help on this processor (at most 8), others up
     * to 64. The pictures are the same for every count. The decoder's threads are started at
     * kz9_decoder_create and sleep between pictures. */
    int32_t threads;
    /* 1: pictures come one frame late, so that a frame can decode while the one before it is
     * post-processed on another thread (with threads other than 1; the pictures are the same
     * with one). After kz9_decoder_send_frame for frame N the calls that hand out pictures
     * give those of frame N - 1 (KZ9_NO_PICTURE after the first frame sent); send_frame's own
     * status is frame N's. At the end of the stream kz9_decoder_flush makes the last frame's
     * pictures available. The pictures, and the order they come in, are those a decoder
     * without the delay gives when its display picture is asked for after every frame.
     * kz9_decoder_get_stream_info is never late. Default 0. */
    int32_t frame_delay;
    /* 1: kz9_decoder_convert and kz9_decoder_convert_picture lay the RGB formats out bottom row
     * first, as device-independent bitmaps are: the same rows as without it, in the opposite
     * order within the same bytes. YUV formats stay top row first. Default 0. */
    int32_t rgb_bottom_up;
} kz9_decoder_config;

/* Fills config with the defaults above. */
KZ9_API void kz9_decoder_config_default(kz9_decoder_config* config);

/* Creates a decoder; *decoder is null on failure. config may be null for the defaults. */
KZ9_API kz9_status kz9_decoder_create(const kz9_decoder_config* config, kz9_decoder** decoder);

/* Frees the decoder and everything it holds; accepts null. */
KZ9_API void kz9_decoder_destroy(kz9_decoder* decoder);

/* Decodes one compressed frame (size bytes at data). An empty frame, or one whose first three
 * bytes are zero, repeats the previous picture. The frame's bytes are not kept. */
KZ9_API kz9_status kz9_decoder_send_frame(kz9_decoder* decoder, const uint8_t* data, size_t size);

/* With frame_delay, the pictures of the last frame sent become the ones handed out (nothing is
 * left waiting, so a flush after a flush changes nothing); without it nothing changes. Returns
 * KZ9_OK when there is a picture to hand out, KZ9_NO_PICTURE otherwise. */
KZ9_API kz9_status kz9_decoder_flush(kz9_decoder* decoder);

typedef enum kz9_frame_type {
    KZ9_FRAME_KEY = 0,
    KZ9_FRAME_INTER = 1,
    KZ9_FRAME_REPEAT = 2 /* an empty frame: the previous picture again */
} kz9_frame_type;

/* A planar 4:2:0 picture, top row first: plane p's row y starts at planes[p] + y * strides[p]
 * (strides may be negative). planes[0] is luma, [1] Cb (U), [2] Cr (V); chroma planes are
 * (width + 1) / 2 x (height + 1) / 2. */
typedef struct kz9_picture {
    uint32_t struct_size;
    int32_t width; /* of the planes described */
    int32_t height;
    const uint8_t* planes[3];
    ptrdiff_t strides[3];
    int32_t coded_width; /* of the stream at this frame */
    int32_t coded_height;
    int32_t display_width;
    int32_t display_height;
    kz9_frame_type frame_type;
    int32_t quantizer; /* the frame's quantizer index, 0..63 (63 the finest) */
    int32_t interlaced;
} kz9_picture;

/* The last decoded picture at its coded size, as the bitstream defines it (no post-processing,
 * no scaling); with frame_delay the one before it. KZ9_NO_PICTURE before the first key frame. */
KZ9_API kz9_status kz9_decoder_get_picture(kz9_decoder* decoder, kz9_picture* picture);

/* The last picture as it is shown: post-processed as configured and scaled to the display size
 * when it was coded smaller (a display size smaller than the coded one shows its top-left
 * part). Computed once per frame sent. KZ9_NO_PICTURE before the first key frame, and for a
 * stream whose scaling mode draws nothing at its display size. */
KZ9_API kz9_status kz9_decoder_get_display_picture(kz9_decoder* decoder, kz9_picture* picture);

typedef struct kz9_stream_info {
    uint32_t struct_size;
    int32_t coded_width;
    int32_t coded_height;
    int32_t display_width;
    int32_t display_height;
    int32_t version; /* bitstream version of the last key frame */
    int32_t profile; /* 0 Simple ("KZ90"), otherwise Advanced ("KZ91") */
    int32_t interlaced;
    uint32_t frames_decoded;
} kz9_stream_info;

/* What the last key frame said about the stream; KZ9_NO_PICTURE before it. */
KZ9_API kz9_status kz9_decoder_get_stream_info(kz9_decoder* decoder, kz9_stream_info* info);

/* Host pixel layouts the display picture can be converted into. */
typedef enum kz9_pixel_format {
    KZ9_FORMAT_I420 = 1,
    KZ9_FORMAT_YV12 = 2,
    KZ9_FORMAT_YUY2 = 3,
    KZ9_FORMAT_UYVY = 4,
    KZ9_FORMAT_RGB24 = 5,  /* B, G, R bytes */
    KZ9_FORMAT_RGB32 = 6,  /* B, G, R, 0 bytes */
    KZ9_FORMAT_RGB555 = 7, /* little-endian 16-bit words */
    KZ9_FORMAT_RGB565 = 8
} kz9_pixel_format;

/* Bytes of one row of a width-pixel picture in format: for the planar formats of the luma plane
 * (width bytes; the chroma planes have (width + 1) / 2), for the packed YUV formats 2 x width,
 * for the RGB formats the pixels' bytes padded to a multiple of 4, as device-independent
 * bitmaps are. 0 for a bad format or width. */
KZ9_API size_t kz9_format_row_bytes(kz9_pixel_format format, int32_t width);

/* Bytes of a whole width x height picture in format: rows of kz9_format_row_bytes, and for the
 * planar formats two chroma planes of (height + 1) / 2 rows after the luma plane, Cb first for
 * I420 and Cr first for YV12. 0 for bad values. */
KZ9_API size_t kz9_format_picture_bytes(kz9_pixel_format format, int32_t width, int32_t height);

/* Converts the display picture into a width x height picture of format at destination, top
 * row first (RGB bottom row first with rgb_bottom_up), rows kz9_format_row_bytes apart, written
 * within kz9_format_picture_bytes bytes, which size must cover (KZ9_BAD_ARGUMENT otherwise). The
 * picture is drawn from the display picture's top-left corner; a destination larger than it keeps
 * what it held beyond it. */
KZ9_API kz9_status kz9_decoder_convert(kz9_decoder* decoder, kz9_pixel_format format, int32_t width,
                                       int32_t height, uint8_t* destination, size_t size);

/* Which picture kz9_decoder_convert_picture converts. */
typedef enum kz9_picture_choice {
    KZ9_PICTURE_DISPLAY = 0, /* as kz9_decoder_get_display_picture gives it */
    /* post-processed and clamped as configured, but at the coded size, never scaled: what
     * conformance work compares frame by frame */
    KZ9_PICTURE_CODED = 1
} kz9_picture_choice;

/* kz9_decoder_convert for the chosen picture; kz9_decoder_convert is KZ9_PICTURE_DISPLAY. */
KZ9_API kz9_status kz9_decoder_convert_picture(kz9_decoder* decoder, kz9_picture_choice choice,
                                               kz9_pixel_format format, int32_t width,
                                               int32_t height, uint8_t* destination, size_t size);

/* ------------------------------------------------------------------------------------------ */
/* Encoder */

typedef struct kz9_encoder kz9_encoder;

/* How hard the encoder works, the modes of the codec's settings. */
typedef enum kz9_encoder_mode {
    KZ9_ENCODER_REALTIME = 0,   /* "Realtime / Live Encoding" */
    KZ9_ENCODER_GOOD_FAST = 1,  /* "Good Quality Fast Encoding" */
    KZ9_ENCODER_BEST = 2,       /* "One Pass - Best Quality" */
    KZ9_ENCODER_FIRST_PASS = 3, /* "Two Pass - First Pass": quantizer 32 and no periodic key
                                 * frames, whatever is set */
    KZ9_ENCODER_SECOND_PASS = 4 /* "Two Pass - Second Pass" */
} kz9_encoder_mode;

typedef struct kz9_encoder_config {
    uint32_t struct_size;
    /* KZ9_CPU_* sets the encoder may use (default KZ9_CPU_ALL); every selection gives the same
     * frames. */
    uint32_t cpu_flags;
    /* The pictures' size, 16..4080 each (no default: 0 is refused). Frames are coded at the
     * size rounded up to multiples of 16, the edges repeated; a key frame announces the size
     * in whole macroblocks (rounded down) for display. */
    int32_t width;
    int32_t height;
    /* 0 Simple Profile ("KZ90"), any other value Advanced Profile ("KZ91"). Default 0. */
    int32_t profile;
    /* 1: the frames are coded as interlaced pictures. Default 0. */
    int32_t interlaced;
    /* A kz9_encoder_mode. Default KZ9_ENCODER_GOOD_FAST. */
    int32_t mode;
    /* Without a data rate, the quantizer index the frames are coded at, 0..63, 63 the finest:
     * inter frames at it, key frames a little finer (up to 28 steps, fewer at the fine end; half
     * that boost for the periodic ones). Ignored with a data rate. Default 40. */
    int32_t quantizer;
    /* A key frame every key_frame_interval frames (the first frame is always one); 0 only the
     * first and requested ones. Default 120. */
    int32_t key_frame_interval;
    /* Fields below were added later: a record whose struct_size ends before a field leaves it
     * at its default. */
    /* Target data rate in kilobits per second, counted as 1024 bits each, 0..2097151; 0 codes
     * every frame at `quantizer` (default). Otherwise rate control chooses each frame's
     * quantizer from a buffer model of 4 s prebuffer, 5 s optimal and 6 s maximum fullness. */
    int32_t data_rate_kbps;
    /* Pictures per second, frame_rate_num / frame_rate_den, both at least 1 (default 30 / 1).
     * The encoder budgets whole frames per second: the rate is rounded to the nearest integer
     * (at least 1, at most 1000), 30000 / 1001 counting as 30. Read (and checked) only with a
     * data rate. */
    int32_t frame_rate_num;
    int32_t frame_rate_den;
    /* A kz9_rate_mode. Default KZ9_RATE_CBR. */
    int32_t rate_mode;
    /* 1: with a data rate the encoder may leave pictures out when the buffer runs low (and,
     * at very low rates, every second or third picture from the start). Such a picture gives
     * a frame of size 0: nothing is written for it and a decoder shows the previous picture
     * again. Default 0. */
    int32_t drop_frames;
    /* 1: with a data rate, key frames may be coded smaller than the pictures when the buffer
     * runs low (down to half each way); a key frame announces the pictures' size, and the
     * decoder scales its pictures back to it for display. Default 0. */
    int32_t resample;
} kz9_encoder_config;

/* How the data rate is held. */
typedef enum kz9_rate_mode {
    /* Streaming from a server: the rate over every few seconds stays close to the target. */
    KZ9_RATE_CBR = 0,
    /* Local file playback: the average over the whole clip meets the target; single frames
     * may take up to twice their share. */
    KZ9_RATE_VBR = 1
} kz9_rate_mode;

/* Fills config with the defaults above. */
KZ9_API void kz9_encoder_config_default(kz9_encoder_config* config);

/* Creates an encoder; *encoder is null on failure. */
KZ9_API kz9_status kz9_encoder_create(const kz9_encoder_config* config, kz9_encoder** encoder);

/* Frees the encoder and everything it holds; accepts null. */
KZ9_API void kz9_encoder_destroy(kz9_encoder* encoder);

/* Encodes one picture of the configured size: a planar 4:2:0 view, top row first, as
 * kz9_picture describes (only struct_size, width, height, planes and strides are read; the
 * chroma planes are read at width / 2 x height / 2). The compressed frame waits in the encoder
 * for kz9_encoder_get_frame. */
KZ9_API kz9_status kz9_encoder_send_picture(kz9_encoder* encoder, const kz9_picture* picture);

/* The same for a host picture of the configured size in format at data (size bytes), top row
 * first, laid out as the codec's compress messages take it: the planar formats with chroma
 * planes of width / 2 x height / 2, the RGB formats with rows padded to a multiple of 4 bytes.
 * KZ9_FORMAT_I420, YV12, YUY2, RGB24 and RGB32 are accepted (RGB converted to studio-range
 * 4:2:0); the others are KZ9_UNSUPPORTED. */
KZ9_API kz9_status kz9_encoder_send_host_picture(kz9_encoder* encoder, kz9_pixel_format format,
                                                 const uint8_t* data, size_t size);

typedef struct kz9_encoded_frame {
    uint32_t struct_size;
    const uint8_t* data; /* valid until the next send to, or the destruction of, the encoder */
    size_t size;
    int32_t key_frame;
    int32_t quantizer;
} kz9_encoded_frame;

/* The frame the last picture sent was coded into; KZ9_NO_PICTURE before the first. A picture
 * the encoder left out (drop_frames) gives a frame of size 0 that is no key frame: a stream
 * keeps its place (an empty chunk), and the decoder, given nothing, shows the previous picture
 * again. */
KZ9_API kz9_status kz9_encoder_get_frame(kz9_encoder* encoder, kz9_encoded_frame* frame);

/* The encoder's own reconstruction of the last frame coded, at the coded size: exactly what
 * kz9_decoder_get_picture gives after that frame is decoded. KZ9_NO_PICTURE before the first. */
KZ9_API kz9_status kz9_encoder_get_reconstruction(kz9_encoder* encoder, kz9_picture* picture);

typedef enum kz9_encoder_control_code {
    /* The next picture is coded as a key frame (value unused). */
    KZ9_ENCODER_FORCE_KEY_FRAME = 1,
    /* The quantizer index from the next picture on, 0..63. */
    KZ9_ENCODER_SET_QUANTIZER = 2,
    /* The next inter frame also replaces the golden reference (value unused). */
    KZ9_ENCODER_REFRESH_GOLDEN = 3,
    /* The next inter frame predicts from the golden reference only (value unused). */
    KZ9_ENCODER_GOLDEN_ONLY = 4
} kz9_encoder_control_code;

/* Applies one operation; KZ9_BAD_ARGUMENT for an unknown code or a value out of range. */
KZ9_API kz9_status kz9_encoder_control(kz9_encoder* encoder, kz9_encoder_control_code code,
                                       int32_t value);

#ifdef __cplusplus
}
#endif

#endif /* KZ9_KZ9_H */
