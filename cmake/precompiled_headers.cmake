# The headers most files of a target include, parsed once per target instead of once per file:
# for most of our files, reading nlohmann/json and Asio took longer than compiling the file itself.
# Extra headers for the target go after its name.
function(corvel_precompile_headers target)
  target_precompile_headers(${target} PRIVATE
    <nlohmann/json.hpp>
    <boost/asio/awaitable.hpp>
    <chrono>
    <expected>
    <filesystem>
    <map>
    <optional>
    <string>
    <vector>
    ${ARGN})
endfunction()
