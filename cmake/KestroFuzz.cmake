# The libFuzzer targets of apps/macos/fuzz, built with clang as a separate project, and a short
# run of each as a test. Left out when clang is not installed.
find_program(KESTRO_CLANG clang)
find_program(KESTRO_CLANGXX clang++)
if(NOT KESTRO_CLANG OR NOT KESTRO_CLANGXX)
  message(STATUS "clang not found: the fuzz targets are not built")
  return()
endif()

include(ExternalProject)
set(KESTRO_FUZZ_JOBS 2 CACHE STRING "Parallel jobs of the fuzz targets' build")
set(KESTRO_FUZZ_SECONDS 3 CACHE STRING "Seconds each fuzz target runs in the tests")
set(fuzz_bin ${CMAKE_BINARY_DIR}/fuzz)
set(fuzz_args -DCMAKE_C_COMPILER=${KESTRO_CLANG} -DCMAKE_CXX_COMPILER=${KESTRO_CLANGXX}
  -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if(CCACHE_PROGRAM)
  # The launcher is a list (env, its settings, ccache): passed on with "|" between its words.
  string(REPLACE ";" "|" fuzz_launcher "${KESTRO_CCACHE_LAUNCHER}")
  list(APPEND fuzz_args -DCMAKE_C_COMPILER_LAUNCHER=${fuzz_launcher}
       -DCMAKE_CXX_COMPILER_LAUNCHER=${fuzz_launcher})
endif()
ExternalProject_Add(fuzz_targets
  SOURCE_DIR ${KESTRO_SOURCE_ROOT}/fuzz
  BINARY_DIR ${fuzz_bin}
  LIST_SEPARATOR |
  CMAKE_ARGS ${fuzz_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${fuzz_bin} -j ${KESTRO_FUZZ_JOBS}
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

# kestro_fuzz_test(NAME SEEDS <dir>... [ARGS <libFuzzer flag>...])
function(kestro_fuzz_test name)
  cmake_parse_arguments(F "" "" "SEEDS;ARGS" ${ARGN})
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  list(TRANSFORM F_SEEDS PREPEND ${KESTRO_SOURCE_ROOT}/)
  add_test(NAME fuzz.${name}
    COMMAND ${fuzz_bin}/${name} -max_total_time=${KESTRO_FUZZ_SECONDS} -timeout=10
            -rss_limit_mb=2048 -print_final_stats=1 ${F_ARGS} ${corpus} ${F_SEEDS})
endfunction()

kestro_fuzz_test(zip_archive_fuzzer SEEDS CorvaneCore/fuzz/seeds/zip CorvaneCore/tests/data)
kestro_fuzz_test(numpy_archive_fuzzer SEEDS CorvaneCore/fuzz/seeds/zip CorvaneCore/tests/data)
kestro_fuzz_test(safetensors_fuzzer SEEDS Tensor/tests/data Tensor/tests/data/sharded)
kestro_fuzz_test(configuration_fuzzer SEEDS CorvaneCore/fuzz/seeds/configuration)
kestro_fuzz_test(vad_configuration_fuzzer SEEDS CorvaneVAD/fuzz/seeds/configuration)
kestro_fuzz_test(kaldi_cmvn_fuzzer SEEDS CorvaneVAD/fuzz/seeds/kaldi)
kestro_fuzz_test(dac_configuration_fuzzer SEEDS CorvaneCodecs/fuzz/seeds/configuration)
kestro_fuzz_test(pocket_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/pocket_config)
kestro_fuzz_test(longcat_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/longcat_config)
kestro_fuzz_test(zonos2_readers_fuzzer SEEDS CorvaneTTS/fuzz/seeds/zonos2_readers)
kestro_fuzz_test(kugelaudio_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/kugelaudio_config)
kestro_fuzz_test(vibevoice_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/vibevoice_config)
kestro_fuzz_test(vibevoice_script_fuzzer SEEDS CorvaneTTS/fuzz/seeds/vibevoice_script)
kestro_fuzz_test(audio8_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/audio8_config)
kestro_fuzz_test(fish_speech_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/fish_speech_config)
kestro_fuzz_test(voxtral_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/voxtral_config)
kestro_fuzz_test(voxtral_text_fuzzer SEEDS CorvaneTTS/fuzz/seeds/voxtral_text)
kestro_fuzz_test(kokoro_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/kokoro_config)
kestro_fuzz_test(kokoro_voices_fuzzer SEEDS CorvaneTTS/fuzz/seeds/kokoro_voices)
kestro_fuzz_test(kokoro_lexicon_fuzzer SEEDS CorvaneTTS/fuzz/seeds/kokoro_lexicon)
kestro_fuzz_test(qwen3_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/qwen3_config)
kestro_fuzz_test(breeze_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/breeze_config)
kestro_fuzz_test(marvis_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/marvis_config)
kestro_fuzz_test(spark_readers_fuzzer SEEDS CorvaneTTS/fuzz/seeds/spark_readers)
kestro_fuzz_test(outetts_speaker_fuzzer SEEDS CorvaneTTS/fuzz/seeds/outetts_speaker)
kestro_fuzz_test(llama_tts_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/llama_tts_config)
kestro_fuzz_test(higgs_audio3_voice_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/higgs_audio3_voice_config)
kestro_fuzz_test(higgs_audio2_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/higgs_audio2_config)
kestro_fuzz_test(bark_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/bark_config)
kestro_fuzz_test(chatterbox_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/chatterbox_config)
kestro_fuzz_test(chatterbox_tokenizer_fuzzer SEEDS CorvaneTTS/fuzz/seeds/chatterbox_tokenizer)
kestro_fuzz_test(dia_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/dia_config)
kestro_fuzz_test(echo_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/echo_config)
kestro_fuzz_test(indextts_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/indextts_config)
kestro_fuzz_test(indextts_text_fuzzer SEEDS CorvaneTTS/fuzz/seeds/indextts_text)
kestro_fuzz_test(confucius4_checkpoint_fuzzer SEEDS CorvaneTTS/fuzz/seeds/confucius4_checkpoint)
kestro_fuzz_test(qwen3tts_tokenizer_readers_fuzzer SEEDS CorvaneTTS/fuzz/seeds/qwen3tts_tokenizer_readers)
kestro_fuzz_test(qwen3tts_model_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/qwen3tts_model_config)
kestro_fuzz_test(tada_readers_fuzzer SEEDS CorvaneTTS/fuzz/seeds/tada_readers)
kestro_fuzz_test(irodori_config_fuzzer SEEDS CorvaneTTS/fuzz/seeds/irodori_config)
kestro_fuzz_test(irodori_tokenizer_fuzzer SEEDS CorvaneTTS/fuzz/seeds/irodori_tokenizer)
kestro_fuzz_test(higgs_mimo_config_fuzzer SEEDS CorvaneCodecs/fuzz/seeds/higgs_mimo_config)
kestro_fuzz_test(markdown_fuzzer SEEDS Kestro/fuzz/seeds ARGS -max_len=65536)
kestro_fuzz_test(line_splitter_fuzzer SEEDS Platform/fuzz/seeds/line_splitter)
kestro_fuzz_test(bpe_tokenizer_fuzzer SEEDS Platform/fuzz/seeds/bpe_tokenizer Platform/Foundation/tests/data/bpe)
kestro_fuzz_test(wordpiece_tokenizer_fuzzer SEEDS Platform/fuzz/seeds/wordpiece_tokenizer)
kestro_fuzz_test(chat_template_fuzzer SEEDS Platform/fuzz/seeds/chat_template ARGS -max_len=8192)
kestro_fuzz_test(nemotron_codec_tensors_fuzzer SEEDS CorvaneCodecs/fuzz/seeds/nemotron_header)
kestro_fuzz_test(moss_config_fuzzer SEEDS CorvaneCodecs/fuzz/seeds/moss_config)
kestro_fuzz_test(nemotron_config_fuzzer SEEDS CorvaneCodecs/fuzz/seeds/nemotron_config)
kestro_fuzz_test(encodec_config_fuzzer SEEDS CorvaneCodecs/fuzz/seeds/encodec_config)
kestro_fuzz_test(ecapa_config_fuzzer SEEDS CorvaneCodecs/fuzz/seeds/ecapa_config)
kestro_fuzz_test(speaker_checkpoint_fuzzer SEEDS CorvaneCodecs/fuzz/seeds/speaker_checkpoint)

kestro_fuzz_test(parakeet_redux_fuzzer SEEDS CorvaneSTT/fuzz/seeds/redux)
kestro_fuzz_test(sonark2_archive_fuzzer SEEDS CorvaneSTT/fuzz/seeds/sonark2_archive CorvaneSTT/tests/data/sonark2/archive)
kestro_fuzz_test(sonark2_container_fuzzer SEEDS CorvaneSTT/tests/data/sonark2/container)
kestro_fuzz_test(sonark2_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/sonark2_config)
kestro_fuzz_test(sonark2_metadata_fuzzer SEEDS CorvaneSTT/fuzz/seeds/sonark2_metadata)
kestro_fuzz_test(canary_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/canary_config)
kestro_fuzz_test(canary_tokens_fuzzer SEEDS CorvaneSTT/fuzz/seeds/canary_tokens)
kestro_fuzz_test(canary_base64_model_fuzzer SEEDS CorvaneSTT/fuzz/seeds/canary_base64_model)
kestro_fuzz_test(cohere_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/cohere_config)
kestro_fuzz_test(cohere_tokenizer_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/cohere_tokenizer_config)
kestro_fuzz_test(firered_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/firered_config)
kestro_fuzz_test(firered_cmvn_fuzzer SEEDS CorvaneSTT/fuzz/seeds/firered_cmvn)
kestro_fuzz_test(firered_dict_fuzzer SEEDS CorvaneSTT/fuzz/seeds/firered_dict)
kestro_fuzz_test(moonshine_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/moonshine_config)
kestro_fuzz_test(moonshine_tokenizer_fuzzer SEEDS CorvaneSTT/fuzz/seeds/moonshine_tokenizer)
kestro_fuzz_test(lasr_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/lasr_config)

# Granite Speech
kestro_fuzz_test(granite_speech_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/granite_speech_config)
kestro_fuzz_test(granite5ctc_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/granite5ctc_config)
kestro_fuzz_test(granite5ctc_tokenizer_fuzzer SEEDS CorvaneSTT/fuzz/seeds/granite5ctc_tokenizer)
kestro_fuzz_test(sensevoice_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/sensevoice_config)
kestro_fuzz_test(sensevoice_cmvn_fuzzer SEEDS CorvaneSTT/fuzz/seeds/sensevoice_cmvn)
kestro_fuzz_test(sensevoice_tokens_fuzzer SEEDS CorvaneSTT/fuzz/seeds/sensevoice_tokens)
kestro_fuzz_test(wav2vec2_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/wav2vec2_config)
kestro_fuzz_test(nemotron_asr_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/nemotron_asr_config)
kestro_fuzz_test(nemotron_transcribe_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/nemotron_transcribe_config)
kestro_fuzz_test(nemotron_transcribe_special_tokens_fuzzer SEEDS CorvaneSTT/fuzz/seeds/nemotron_transcribe_special_tokens)
kestro_fuzz_test(nemotron_transcribe_model_proto_fuzzer SEEDS CorvaneCore/tests/data/sentencepiece)
kestro_fuzz_test(nemotron_transcribe_streams_fuzzer SEEDS CorvaneSTT/fuzz/seeds/nemotron_transcribe_streams)
kestro_fuzz_test(wav2vec2_vocab_fuzzer SEEDS CorvaneSTT/fuzz/seeds/wav2vec2_vocab)

# Qwen3-ASR
kestro_fuzz_test(qwen3asr_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/qwen3asr_config)
kestro_fuzz_test(qwen3asr_tokenizer_files_fuzzer SEEDS CorvaneSTT/fuzz/seeds/qwen3asr_tokenizer_files)
kestro_fuzz_test(higgs_audio3_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/higgs_audio3_config)
kestro_fuzz_test(mega_asr_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/mega_asr_config)
kestro_fuzz_test(mega_asr_sidecar_names_fuzzer SEEDS CorvaneSTT/fuzz/seeds/mega_asr_sidecar_names)

# Fun-ASR-Nano and GLM-ASR
kestro_fuzz_test(funasr_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/funasr_config)
kestro_fuzz_test(glmasr_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/glmasr_config)

# Granite Speech NAR
kestro_fuzz_test(granite_nar_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/granite_nar_config)

# MiMo ASR
kestro_fuzz_test(mimo_asr_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/mimo_asr_config)
kestro_fuzz_test(mimo_manifest_fuzzer SEEDS CorvaneSTT/fuzz/seeds/mimo_manifest)

# Ming ASR, its weight index and its Whisper encoder's configuration
kestro_fuzz_test(ming_asr_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/ming_asr_config)
kestro_fuzz_test(whisper_config_fuzzer SEEDS CorvaneSTT/fuzz/seeds/whisper_config)
kestro_fuzz_test(ming_weight_index_fuzzer SEEDS CorvaneSTT/fuzz/seeds/ming_weight_index)
