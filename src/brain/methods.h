// The names the companion's configuration and the brain share, in one place: the methods the core
// calls, the notifications the companion's notification table handles, and the host calls the brain
// makes to the core about usage and budgets. The stand-in brain (tools/companion-brain) answers every method named
// here.
#pragma once

#include <string_view>

namespace quimbly::brain::methods {

// ---- Methods the core calls -------------------------------------------------------------------------

// The start-up parameters: the configuration object of the companion's brain (or a one-shot brain's
// probe configuration). Answered {"ready": true}.
inline constexpr std::string_view kInitialize = "initialize";
// The whole configuration object again, for a brain that runs; the result is ignored, an error fails
// the change of settings.
inline constexpr std::string_view kConfigure = "configure";
// One-shot brains: the models a service offers (any JSON, passed to the set-up page unchanged).
inline constexpr std::string_view kModels = "models";
// One-shot brains: a test call of a model: {"canSee", "firstMs", "model"}; an error is a code such as
// "auth", "network" or "timeout".
inline constexpr std::string_view kTest = "test";
// One-shot brains: whether the model calls tools: {"toolStatus"}; the error "unsupportedTools" when it
// cannot.
inline constexpr std::string_view kTestTools = "test_tools";
// One-shot brains: a test search; the result is ignored, an error is a code.
inline constexpr std::string_view kSearchTest = "search_test";

// One chat turn: the context object of the turn (its "token" among it); streams the turn's notifications
// and answers {"text", "steps", "sources", "answers", "petAction"}. No time limit.
inline constexpr std::string_view kChat = "chat";
// {"id": a turn's token}: the brain stops that turn, whose "chat" call then ends with the error
// "stopped". The result is ignored.
inline constexpr std::string_view kCancel = "cancel";
// {"token", "id", "answer"}: the user's answer to a question the pet asked during that turn
// (`kChatQuestion`); the brain's result goes back to the page unchanged.
inline constexpr std::string_view kAnswerQuestion = "answer_question";
// The memory review of the last six answered turns: {"history", "memoryEnabled", "sections", "text",
// "token"}; the brain updates the notebooks through the host API. The result is ignored.
inline constexpr std::string_view kReview = "review";
// {"text", "action"} → {"text": the model's reply}: one piece of work on a text, without a turn; the
// action names the work (such as "todo-split", "todo-break": proposed to-dos, as a JSON array in the
// reply). No time limit.
inline constexpr std::string_view kTranslate = "translate";
// Whether the chosen model can see pictures: {} → {"canSee": bool}.
inline constexpr std::string_view kVisionInfo = "visionInfo";

// {"speak": the speaker object of the voice settings, "text"}: the brain says the text through the
// speech service and streams the audio as "speech.audio" notifications, then another "speech." one.
inline constexpr std::string_view kSpeak = "speak";
// {}: the brain stops speaking. The result is ignored.
inline constexpr std::string_view kSpeechStop = "speech_stop";
// One-shot brains: {"apiKey", "baseUrl", "model", "provider", "resourceId"} → {"voices": [...], "note"?},
// the voices a speech service offers.
inline constexpr std::string_view kVoiceCatalog = "voice_catalog";

// ---- Notifications the companion's notification table handles ----------------------------------------

// Every name of at least seven characters that begins with this one is speech.
inline constexpr std::string_view kSpeechPrefix = "speech.";
// The one speech notification that means the companion is speaking.
inline constexpr std::string_view kSpeechAudio = "speech.audio";
// The brain wrote to the memory notebook during a chat turn; parameter "token".
inline constexpr std::string_view kChatRemembered = "chat.remembered";
// The brain changed a reminder.
inline constexpr std::string_view kChatReminderChanged = "chat.reminderChanged";
// A chat turn's progress, each with the turn's "token": the latest step list ("steps"), a piece of
// the answer to append ("delta"), the answer so far replaced ("text").
inline constexpr std::string_view kChatSteps = "chat.steps";
inline constexpr std::string_view kChatDelta = "chat.delta";
inline constexpr std::string_view kChatRewind = "chat.rewind";
// The pet asks the user something in the middle of a turn: {"token", "id", "question", "options"?};
// the page answers through `kAnswerQuestion`. Passed on to the pages as it is.
inline constexpr std::string_view kChatQuestion = "chat.question";
// A tool call waits for the user's approval: {"token", "id", "service", "tool", "args"}.
inline constexpr std::string_view kApprovalAsk = "approval.ask";
// The supervisor's own notifications: the child answered "initialize" ({"pid"}), or it ended and will be
// started again ({"attempt", "retrySeconds"}).
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kCrash = "crash";

// ---- Host calls of the brain about usage ----------------------------------------------------------------

// {"purpose", "tokens", "cacheRead", "cost"}; purposes below.
inline constexpr std::string_view kHostUsage = "host.usage";
// {"warn"} → {"reached", "warn"}.
inline constexpr std::string_view kHostBudget = "host.budget";
// → true or false: whether one more web search fits today's quota.
inline constexpr std::string_view kHostReserveSearch = "host.reserveSearch";

// ---- Other host calls of the brain, answered by the subsystem that keeps their data ----------------------

// {"operations": [edit...]} → {"saved": true, "userUsed", "notesUsed"}: the companion's edits of the
// shared notebooks, all or nothing.
inline constexpr std::string_view kHostMemory = "host.memory";
// {"action", "key", "title", "day", "time", "repeat", "id"} → the brain's to-do tool: a to-do added,
// edited or completed, the list, or {"removed": true}.
inline constexpr std::string_view kHostTodo = "host.todo";
// {"query"} → the history search's items.
inline constexpr std::string_view kHostSearch = "host.search";
// {"urls"}: the web pages the turn's answer used, recorded with its topic → null.
inline constexpr std::string_view kHostWebResults = "host.webResults";
// {"server": {"name", "url", "args"}} → {} when the brain may connect to that outside tool server.
inline constexpr std::string_view kHostMcpConnection = "host.mcpConnection";
// {"id", "tool"} → whether the enabled tool card "id" may use the tool named "tool".
inline constexpr std::string_view kHostCatalogAllowed = "host.catalogAllowed";
// {"query"} → at most 5 sections of the document library: [{"file", "name", "section", "text"}...].
inline constexpr std::string_view kHostLibrarySearch = "host.library_search";
// {"file", "section", "count"} → up to "count" (1 to 5, default 1) consecutive sections of one document.
inline constexpr std::string_view kHostLibraryRead = "host.library_read";
// {"action", "minutes", "todo_id"} → the focus timer after the action: {"changed", "doneToday",
// "minutesLeft", "paused", "phase", "round"}.
inline constexpr std::string_view kHostFocus = "host.focus";
// The reminders of every pet, while the reminder switch is on:
// {"schedule", "callId", "message", "mode"?, "name"?} → {"id", "nextAt"}: a reminder of the token's pet.
inline constexpr std::string_view kHostReminderCreate = "host.reminder_create";
// → every reminder's entry.
inline constexpr std::string_view kHostReminderList = "host.reminder_list";
// {"id", "schedule"?, "message"?, "mode"?, "name"?} → {"updated": true}.
inline constexpr std::string_view kHostReminderEdit = "host.reminder_edit";
// {"id", "action" ("run", "pause", "resume" or "remove")} → {"action", "id", "ok": true}.
inline constexpr std::string_view kHostReminderManage = "host.reminder_manage";
// → null: every tool approval of the call's token still waiting is refused.
inline constexpr std::string_view kHostCancelApproval = "host.cancelApproval";

// The purposes a "host.usage" report may name.
inline constexpr std::string_view kUsagePurposes[] = {"chat", "vision", "review", "scheduled", "translate",
                                                      "proactive"};

}  // namespace quimbly::brain::methods
