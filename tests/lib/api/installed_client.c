/* A user of the installed library: built against the installed header and library only.
 * Reads a framed stream ([4-byte little-endian size][frame]...) and writes every decoded
 * picture as raw I420 at its coded size, top row first. */
#include <kz9/kz9.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Checks the library's major version against the header, then sends each size-prefixed frame to
   one decoder and writes the picture it returns as three planes. Rows are written one at a time
   because a stride may differ from the width, and chroma sizes round up, so a picture 5 wide has
   chroma rows of 3 bytes. A rejected frame is reported and reading goes on, with exit status 1 at
   the end; usage and set-up failures return 2. */
static int WritePicture(FILE* out, const kz9_picture* picture) {
    int p;
    for (p = 0; p < 3; ++p) {
        const int width = p == 0 ? picture->width : (picture->width + 1) / 2;
        const int height = p == 0 ? picture->height : (picture->height + 1) / 2;
        int y;
        for (y = 0; y < height; ++y) {
            const uint8_t* row = picture->planes[p] + (ptrdiff_t)y * picture->strides[p];
            if (fwrite(row, 1, (size_t)width, out) != (size_t)width) return 0;
        }
    }
    return 1;
}

int main(int argc, char** argv) {
    FILE* in;
    FILE* out;
    kz9_decoder_config config;
    kz9_decoder* decoder = NULL;
    unsigned char length[4];
    uint8_t* frame = NULL;
    int frames = 0;
    int failed = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: %s STREAM OUTPUT\n", argv[0]);
        return 2;
    }
    if (kz9_version() >> 16 != KZ9_VERSION_MAJOR) {
        fprintf(stderr, "library %s does not match the header\n", kz9_version_string());
        return 2;
    }
    in = fopen(argv[1], "rb");
    out = fopen(argv[2], "wb");
    if (in == NULL || out == NULL) return 2;
    kz9_decoder_config_default(&config);
    if (kz9_decoder_create(&config, &decoder) != KZ9_OK) return 2;

    while (fread(length, 1, 4, in) == 4) {
        /* Least significant byte first: 10 02 00 00 in hex gives 16 + 512 = 528. Each byte is
           widened before its shift, so the top one cannot overflow an int. */
        const size_t size = (size_t)length[0] | (size_t)length[1] << 8 | (size_t)length[2] << 16 |
                            (size_t)length[3] << 24;
        kz9_status status;
        kz9_picture picture;
        /* Asks for at least 1 byte because realloc with size 0 may return NULL, which would look
           like lack of memory. On failure, frame still owns the old block for the free below. */
        uint8_t* grown = (uint8_t*)realloc(frame, size > 0 ? size : 1);
        if (grown == NULL) break;
        frame = grown;
        if (fread(frame, 1, size, in) != size) break;
        status = kz9_decoder_send_frame(decoder, frame, size);
        if (status < 0) {
            fprintf(stderr, "frame %d: %s\n", frames, kz9_status_string(status));
            failed = 1;
        }
        memset(&picture, 0, sizeof picture);
        picture.struct_size = sizeof picture;
        if (kz9_decoder_get_picture(decoder, &picture) == KZ9_OK && !WritePicture(out, &picture)) {
            failed = 1;
        }
        ++frames;
    }
    kz9_decoder_destroy(decoder);
    free(frame);
    fclose(in);
    /* Closing flushes buffered output, so a write error may show up only here. */
    if (fclose(out) != 0) failed = 1;
    printf("%d frames\n", frames);
    return failed;
}
