// framesift's batch decoder and answer encoder on arbitrary lines.
#include "fuzz_util.h"
#include "json/json.h"
#include "records.h"
#include "stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The line as the reader hands it over: repaired, then trimmed.
    const std::string line = framesift::repairUtf8(lbfuzz::text(data, size));
    const std::string_view trimmed = framesift::trimLine(line);
    const auto requests = framesift::decodeInputItems(trimmed);
    if (!requests) return 0;
    const auto document = lb::json::parse(trimmed);
    LB_FUZZ_CHECK(document && document->is_array() && document->size() == requests->size());

    // An answer for every request, echoing its id, must encode and read back in order.
    std::vector<framesift::OutputItem> answers;
    for (const auto& request : *requests) {
        LB_FUZZ_CHECK(!request.offset || (*document)[answers.size()]["offset"].is_number());
        framesift::OutputItem answer;
        answer.id = request.id;
        answer.anchorKind = "center";
        answer.eyeX = answer.eyeY = 0.5;
        answer.dHash = "0000000000000000";
        answers.push_back(answer);
    }
    const auto encoded = framesift::encodeOutputItems(answers);
    LB_FUZZ_CHECK(encoded);
    const auto back = lb::json::parse(*encoded);
    LB_FUZZ_CHECK(back && back->is_array() && back->size() == answers.size());
    for (size_t i = 0; i < answers.size(); ++i) LB_FUZZ_CHECK((*back)[i]["id"] == answers[i].id);
    return 0;
}
