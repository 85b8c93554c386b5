/*
 * What every channel processor shares: the channel work area it prepares
 * before its first channel call, the channel-command authority check, the
 * reason of a channel function's internal code, and the error reply that
 * reports a channel function's failure with its inserts.
 *
 * The work area lives on the processor's stack and is released (the status
 * table let go) by ChannelCall's destructor, whether or not it was attached.
 * Process-private, no locks.
 */
#ifndef KJSC_COMMANDS_CHANNEL_CONVENTIONS_H
#define KJSC_COMMANDS_CHANNEL_CONVENTIONS_H

#include "command_frame.h"
#include "processor_steps.h"
#include "control/channel_services.h"

KJM_BEGIN_C

/* The reason of a channel function's internal code; *parameterId and *value 0 or the integer to send. */
KJM_EXPORT int32_t pcmMapChannelReason(uint32_t code, int32_t *parameterId, int32_t *value) KJM_NOEXCEPT;

/*
 * The channel-command authority check: the requester (the request's user
 * identifier; for the script program, the real user of its process) passes
 * when its primary group is "kjm" or it is named in that group's member list.
 * A refused requester gets the error reply 2035 and CompCode 2, Reason 3008;
 * otherwise the outputs are left as they are.
 */
KJM_EXPORT void pcmCheckChannelCmdAut(PcfCommandContext *context, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* 1 when the user (a name of at most 12 characters) may run channel commands, else 0. */
KJM_EXPORT int32_t pcmIsChannelAdministrator(const char *user) KJM_NOEXCEPT;

/*
 * The cluster, alteration date and time, network priority and MCA user of a
 * definition, for the requested identifiers (in their order) that the type's
 * layout of 48 identifiers returns, written at output.
 */
KJM_EXPORT void pcmInquireChannelFastnet(int32_t layoutSize, const int32_t *typeLayout, int32_t requestedCount,
                                         const int32_t *requested, const ChannelDefinitionRecord *definition,
                                         char *output, int32_t *bytesAdded, int32_t *paramsAdded) KJM_NOEXCEPT;
/* The exit names and data the same way: 0, or 2195 after an exit list that cannot be read (reported). */
KJM_EXPORT int32_t pcmInquireChannelExits(int32_t layoutSize, const int32_t *typeLayout, int32_t requestedCount,
                                          const int32_t *requested, const ChannelDefinitionRecord *definition,
                                          char *output, int32_t *bytesAdded, int32_t *paramsAdded) KJM_NOEXCEPT;

/*
 * Writes the channel definition of a create (23), copy (22) or change (21):
 * reads the base definition (the template for a default definition that does
 * not exist yet), checks the target name, rebuilds the exit lists from the
 * request, applies and checks every unpacked attribute (ids in request order,
 * integers in order, each string in a slot of its attribute's longest
 * length), sets the cluster field, writes the definition and tells the
 * repository of a cluster channel. Each error is its own reply; then
 * CompCode 2, Reason 3008 and nothing written.
 */
KJM_EXPORT void pcmChlDefUpd(PcfCommandContext *context, int32_t command, int32_t replace, const char baseName[20],
                             const char targetName[20], int32_t channelType, int32_t parameterCount,
                             const int32_t *ids, int32_t integerCount, const int32_t *integers,
                             int32_t stringLength, const char *strings, int32_t *compCode, int32_t *reason,
                             const char *firstParameter, int32_t requestParameterCount) KJM_NOEXCEPT;

/* The repository request of a removed channel behind the header in pReplyBuffer: 3501 and 1511, count 2. */
KJM_EXPORT void pcmBuildDeleteReposChannel(PcfCommandContext *context, const char channelName[20],
                                           int32_t channelType) KJM_NOEXCEPT;

KJM_END_C

namespace pcm {

constexpr int32_t kChannelNameLength = 20;

// The channel work area of one processor, released when it goes.
class ChannelCall {
 public:
  explicit ChannelCall(PcfCommandContext *context) noexcept;
  ~ChannelCall();
  ChannelCall(const ChannelCall &) = delete;
  ChannelCall &operator=(const ChannelCall &) = delete;
  ChannelWorkArea *wa() noexcept { return &wa_; }
  // The mapped error reply of a channel function's failure (reason, when not 0, in place of the mapped
  // one), with the function's inserts for the formatter.
  void Failure(Request &r, ReturnCode code, int32_t reason = 0) noexcept;

 private:
  PcfCommandContext *context_;
  ChannelWorkArea wa_;
};

// pcmInquireChannelExits into at most room bytes: the exits of a definition another queue manager sent
// (a cluster cache record) can be longer than what is left of a reply.
int32_t InquireChannelExits(int32_t layoutSize, const int32_t *typeLayout, int32_t requestedCount,
                            const int32_t *requested, const ChannelDefinitionRecord *definition, char *output,
                            int32_t room, int32_t *bytesAdded, int32_t *paramsAdded) noexcept;

// The channel-command authority check on a request still going: false (and the request failed) when refused.
bool ChannelAuthority(Request &r) noexcept;

// A report with the definition (its first 1788 bytes) dumped as "Channel Definition", its credentials
// masked, and, when labelled, a second area.
void ReportDefinition(uint16_t function, uint32_t probe, uint32_t value, const ChannelDefinitionRecord *d,
                      const char *label = nullptr, const void *extra = nullptr, uint16_t extraLength = 0) noexcept;

// The one optional integer after the name: false when the request has none; probes from firstProbe on.
bool UnpackInteger(Request &r, int32_t id, int32_t *value, uint32_t firstProbe) noexcept;

// The count, the authority and the name (probes 1 to 4) of a processor that names a channel first.
void ChannelPrologue(Request &r, int32_t minimum, int32_t maximum, char name[kChannelNameLength]) noexcept;

// Whether the internal inquiry of the channel named finds it in a cluster or cluster namelist;
// *type is its channel type (1511), unchanged when the inquiry finds no channel.
bool ChannelInCluster(PcfCommandContext *context, const char name[20], int32_t *type) noexcept;

// The channel name (3501, at most 20 characters) that must come first, with the four probes of its checks.
void UnpackChannelName(Request &r, char name[kChannelNameLength], uint32_t firstProbe) noexcept;

// The same for the inquiries, whose name may be generic (a name that is none gives 4044): it is cut at its
// first blank, and a "*" makes what is before it a prefix of *matchLength characters.
void UnpackGenericChannelName(Request &r, char name[kChannelNameLength], int32_t *matchLength, bool *generic,
                              uint32_t firstProbe) noexcept;

}  // namespace pcm

#endif
