#include "silencewatch.h"

#include <algorithm>

namespace km {

TSilenceWatch::TSilenceWatch(int pollsBeforeSilent) : FLimit(std::max(1, pollsBeforeSilent)) {}

void TSilenceWatch::Start() {
    FUnanswered = 0;
    FSilent = false;
    FEverAnswered = false;
    FStretches = 0;
}

void TSilenceWatch::PollSent() {
    // Judged when the next poll goes out: the previous ones had a whole interval to be answered.
    if (FUnanswered >= FLimit && !FSilent) {
        FSilent = true;
        ++FStretches;
        if (OnSilent) OnSilent();
    }
    if (FUnanswered < FLimit) ++FUnanswered;
}

void TSilenceWatch::Answer() {
    FUnanswered = 0;
    FEverAnswered = true;
    if (!FSilent) return;
    FSilent = false;
    if (OnAnswered) OnAnswered();
}

} // namespace km
