/* JPEG with libjpeg-turbo (TurboJPEG API): every frame a baseline 4:2:0
 * JPEG, grey-only (one component) when the stream is monochrome.  Quality is
 * 100 - compression; bit rate settings do not apply. */
#include <turbojpeg.h>

#include <algorithm>

#include "encoder.h"
#include "kelm.h"

namespace kelmsim::detail {

namespace {

// TurboJPEG handles are plain void pointers, so the unique_ptr needs this deleter to release one.
struct TjDestroy {
  void operator()(void *h) const { tjDestroy(h); }
};
// Memory from tjAlloc has to go back through tjFree, not delete.
struct TjFree {
  void operator()(unsigned char *b) const { tjFree(b); }
};

class JpegEncoder : public Encoder {
 public:
  explicit JpegEncoder(const PictureConfig &cfg) : cfg_(cfg) {}

  // Must succeed before encode, which relies on the handle, output buffer and chroma planes set up
  // here.
  bool open(std::string &error) {
    handle_.reset(tjInitCompress());
    if (!handle_) {
      error = std::string("turbojpeg: ") + tjGetErrorStr2(nullptr);
      return false;
    }
    /* Worst case for the picture size, so that compression never reallocates. */
    capacity_ = tjBufSize(cfg_.width, cfg_.height, TJSAMP_420);
    buffer_.reset(tjAlloc(int(capacity_)));
    if (!buffer_) {
      error = "turbojpeg: out of memory";
      return false;
    }
    chroma_.resize(cfg_.width, cfg_.height);
    return true;
  }

  // The force-key flag is ignored because every JPEG decodes on its own.
  bool encode(const Picture &pic, bool, std::vector<EncodedFrame> &out,
              std::string &error) override {
    if (pic.width != cfg_.width || pic.height != cfg_.height) {
      error = "turbojpeg: picture is not of the stream's size";
      return false;
    }
    // Luma comes first in both NV12 and GRAY8, so a monochrome stream can code an NV12 picture by
    // leaving its chroma unread.
    const bool gray = pic.gray || cfg_.monochrome;
    const unsigned char *planes[3] = {pic.data.data(), chroma_.u(), chroma_.v()};
    const int strides[3] = {pic.width, pic.width / 2, pic.width / 2};
    /* Split once for all pictures of the scene's geometry. */
    if (!gray) chroma_.take(pic);
    unsigned char *dst = buffer_.get();
    // In: the room in dst; out: the length of the JPEG.
    unsigned long size = capacity_;
    // Compression 30 gives quality 70; 100 or more would give 0 and is raised to 1, the lowest
    // TurboJPEG takes.
    const int quality = std::clamp(100 - int(std::min<uint32_t>(cfg_.compression, 100)), 1, 100);
    if (tjCompressFromYUVPlanes(handle_.get(), planes, pic.width, strides, pic.height,
                                gray ? TJSAMP_GRAY : TJSAMP_420, &dst, &size, quality,
                                TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
      error = std::string("turbojpeg: ") + tjGetErrorStr2(handle_.get());
      return false;
    }
    EncodedFrame f;
    f.frame_type = KELM_FRAME_TYPE_JPEG;
    f.page_align = true;
    // Copies the bytes out, since the next picture overwrites the buffer.
    f.chunks.emplace_back(dst, dst + size);
    out.push_back(std::move(f));
    return true;
  }

  // Nothing is reopened: quality is worked out from cfg_ at each encode, so a new compression
  // applies from the next picture.
  bool reconfigure(const PictureConfig &cfg, std::string &) override {
    cfg_.compression = cfg.compression;
    cfg_.framerate = cfg.framerate;
    return true;
  }

 private:
  PictureConfig cfg_;
  std::unique_ptr<void, TjDestroy> handle_;
  std::unique_ptr<unsigned char, TjFree> buffer_;
  unsigned long capacity_ = 0;
  ChromaPlanes chroma_;
};

} /* namespace */

std::unique_ptr<Encoder> make_jpeg_encoder(const PictureConfig &cfg, std::string &error) {
  return open_encoder<JpegEncoder>(cfg, error);
}

} /* namespace kelmsim::detail */
