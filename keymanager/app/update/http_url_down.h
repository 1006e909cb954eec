// CHttpUrlDown: one HTTP download of a whole body into memory.
#ifndef TESSMOOR_APP_UPDATE_HTTP_URL_DOWN_H
#define TESSMOOR_APP_UPDATE_HTTP_URL_DOWN_H

#include <cstdint>
#include <string_view>

namespace tessmoor::update {

class CHttpUrlDown {
 public:
  // GET of the address, direct (no proxy), 3 s to open and 3 s per read
  // wait. With a null buffer stores the body's length and returns true;
  // with one, *length is its capacity: a body longer than that fails before
  // any of it is read; else the body is copied and *length set to its size.
  // Status 200 and a non-zero Content-Length are required; a body that ends
  // early fails.
  bool OpenURLToBuffer(std::u16string_view url, uint8_t* buffer, uint32_t* length);
};

}  // namespace tessmoor::update

#endif
