// libFuzzer target: one control line read as a request and as a reply. What either
// decoder accepts must encode, and the encoding must decode to an equal value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelvane_ipc/protocol.hpp"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    if (const auto command = kelvane_ipc::decode_command(line)) {
        const auto text = kelvane_ipc::encode_command(*command);
        require(text.has_value());
        const auto back = kelvane_ipc::decode_command(*text);
        require(back && *back == *command);
        require(kelvane_ipc::encode_command(*back) == text);
    } else {
        require(!command.error().empty());
    }

    if (const auto response = kelvane_ipc::decode_response(line)) {
        const auto text = kelvane_ipc::encode_response(*response);
        require(text.has_value());
        const auto back = kelvane_ipc::decode_response(*text);
        require(back && *back == *response);
        require(kelvane_ipc::encode_response(*back) == text);
        if (response->data) require(!kelvane_ipc::pretty_json(*response->data).empty());
    } else {
        require(!response.error().empty());
    }
    return 0;
}
