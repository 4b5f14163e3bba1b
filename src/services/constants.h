// Process-wide configuration: the module constants, fixed when the program is
// built (the service addresses and the extra CA file are defined in the
// generated build_settings.cc, so changing one rebuilds that file alone), and
// the two service keys, bound once by the process entry before any
// thread of the program's own exists. Afterwards every thread may read them
// without synchronization; nothing writes them again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellamor {

// Hz: sample rate of both recorders and of every transcription session.
inline constexpr int SAMPLING_RATE = 16000;
// Frames per read of each recorder: one audio block, 32 ms at 16 kHz.
inline constexpr int CHUNK_SIZE = 512;
// Audio blocks each transcription connection buffers (0.96 s of sound).
inline constexpr std::size_t AUDIO_QUEUE_MAXSIZE = 30;
// Model of every request to the AI service.
inline constexpr std::string_view gemini_model = "gemini-2.0-flash-lite";
// HTTPS location of the key document (build setting PELLAMOR_KEY_DOCUMENT_URL).
extern const std::string_view CLOUD_STORAGE_URL;

// Service addresses and the extra trusted CA, a PEM file or empty (build
// settings PELLAMOR_SPEECH_URL, PELLAMOR_AI_URL, PELLAMOR_EXTRA_CA_FILE).
extern const std::string_view SPEECH_SERVICE_URL;
extern const std::string_view AI_SERVICE_URL;
extern const std::string_view EXTRA_CA_FILE;

// The service keys. Both hold the key document's values or both are empty.
// Written only by the process entry, before the window exists.
extern std::string deepgram_api;
extern std::string gemini_api;

}  // namespace pellamor
