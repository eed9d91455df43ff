/*
 * Stores intermediates and OSC text for Parser. Past max_intermediates, a byte only sets the
 * ignore flag. osc_put records each ";" as an end offset for osc_end and stops after sixteen; at
 * max_osc_bytes it marks the OSC overflowed, so it is not dispatched.
 */
#include "platform/vtparse/vtparse.hpp"

namespace kelvane::vtparse {

void Parser::collect(std::uint8_t b) {
    if (inter_count_ == max_intermediates) {
        ignore_ = true;
        return;
    }
    inter_[inter_count_++] = b;
}

void Parser::osc_start() {
    osc_.clear();
    osc_count_ = 0;
    osc_full_ = false;
    osc_overflow_ = false;
}

void Parser::osc_put(std::uint8_t b) {
    if (osc_full_ || osc_overflow_) return;
    if (b == ';') {
        osc_ends_[osc_count_++] = static_cast<std::uint32_t>(osc_.size());
        if (osc_count_ == max_osc_params) osc_full_ = true;
        return;
    }
    if (osc_.size() == max_osc_bytes) {
        osc_overflow_ = true;
        return;
    }
    osc_.push_back(static_cast<char>(b));
}

}  // namespace kelvane::vtparse
