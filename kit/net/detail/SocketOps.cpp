#include "kit/net/detail/SocketOps.h"

#include <map>
#include <mutex>
#include <string>

namespace kit::kit_private::socket_ops {

Status ErrorStatus(int errorCode) {
  // Status keeps a text pointer, so every text must outlive every Status that carries it. The
  // platform knows a bounded set of error codes, so keeping one text per code for the life of
  // the process costs little. Never destroyed, so statuses stay valid during static destruction.
  static std::mutex* const mutex = new std::mutex;
  static std::map<int, std::string>* const texts = new std::map<int, std::string>;

  std::lock_guard<std::mutex> lock(*mutex);
  auto found = texts->find(errorCode);
  if (found == texts->end()) {
    String text = DescribeError(errorCode);
    if (text.IsEmpty()) text = String::Format("Socket error %i", errorCode);
    found = texts->emplace(errorCode, text.StdString()).first;
  }
  return Status(found->second.c_str());
}

}  // namespace kit::kit_private::socket_ops
