// Helpers shared by the unit tests of both builds.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvarn::test {

// Sets (or with nullopt unsets) an environment variable for the scope.
class scopedEnv {
public:
    scopedEnv(std::string name, std::optional<std::string> value);
    ~scopedEnv();
    scopedEnv(const scopedEnv&) = delete;
    scopedEnv& operator=(const scopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

void setEnv(const std::string& name, const std::optional<std::string>& value);

// A fresh empty folder, removed with everything in it at the end.
class tempFolder {
public:
    tempFolder();
    ~tempFolder();
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Every proxy variable the HTTPS clients read, unset for the scope.
class noProxyVariables {
public:
    noProxyVariables();

private:
    std::vector<std::unique_ptr<scopedEnv>> unset_;
};

// The console questions read these bytes for the scope, as if typed ahead,
// and then the end of input; standard input again afterwards.
class typedAnswers {
public:
    explicit typedAnswers(std::string typed);
    ~typedAnswers();
    typedAnswers(const typedAnswers&) = delete;
    typedAnswers& operator=(const typedAnswers&) = delete;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kelvarn::test
