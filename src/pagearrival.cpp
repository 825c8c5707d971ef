#include "pagearrival.h"

namespace vellix {

void PageArrival::feed(const char* data, std::size_t len) {
  sha_.update(data, len);
  jpeg_.feed(reinterpret_cast<const std::uint8_t*>(data), len);
}

std::string PageArrival::refusal() const {
  const ImageKind kind = jpeg_.kind();
  if (kind == ImageKind::Unknown || (kind == ImageKind::Jpeg && !jpeg_.unembeddable())) return {};
  return jpeg_.problem();
}

std::string PageArrival::damage() const {
  if (jpeg_.kind() != ImageKind::Jpeg || !jpeg_.broken() || jpeg_.unembeddable()) return {};
  return jpeg_.problem();
}

}  // namespace vellix
