#include "vellix/vellix.h"

namespace vellix {

const char* baseUrl() {
  return VELLIX_BASE_URL;
}

Error DownloadBook(const std::string&, const std::string&, const std::string&, const Logger&) {
  return Error("not implemented");
}

}  // namespace vellix
