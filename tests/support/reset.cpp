#include "reset.h"

#include "reader/reader.h"
#include "t1/t1.h"

namespace sim {

void resetLibraryState()
{
    reset();
    resetLinkState();
    Exchange = ExchangeContext{};
    Protocol = ProtocolVariables{};
    CommandBuffer.fill(0);
    CardTable.fill(CardRecord{});
}

}  // namespace sim
