#include "platform/vtparse/vtparse.hpp"

namespace kelvane::vtparse {

void Parser::clear() {
    params_.groups_ = 0;
    params_.count_ = 0;
    value_ = 0;
    has_params_ = false;
    inter_count_ = 0;
    ignore_ = false;
}

void Parser::collect(std::uint8_t b) {
    if (inter_count_ == max_intermediates) {
        ignore_ = true;
        return;
    }
    inter_[inter_count_++] = b;
}

void Parser::finish_params() {
    if (!has_params_) {
        params_.values_[0] = 0;
        params_.count_ = 1;
        params_.starts_[0] = 0;
        params_.starts_[1] = 1;
        params_.groups_ = 1;
        return;
    }
    push_value(true);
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
