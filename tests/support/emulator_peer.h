// SPDX-License-Identifier: BSD-3-Clause
// The emulator's reader model as the peer of the simulated line: every frame
// the library writes goes to the model at the line's virtual time, and what
// the reader answers is queued with the model's delays.
#pragma once

#include "emulator/reader_model.h"
#include "sim.h"

namespace sim {

class EmulatorPeer : public Peer {
public:
    explicit EmulatorPeer(emu::Config config = {});
    void onFrame(int port, const Bytes &frame) override;

    emu::ReaderModel &model() { return model_; }
    emu::Config &config() { return model_.config(); }
    const std::vector<emu::TraceEntry> &trace() const { return model_.trace(); }
    std::string traceText() const;   // one line per block, for failure messages

private:
    emu::ReaderModel model_;
};

}  // namespace sim
