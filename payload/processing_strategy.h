#pragma once

#include "package/composite_file.h"

#include <QtGlobal>

// Where payload bytes come from.
class ProcessingStrategyReader
{
public:
    virtual ~ProcessingStrategyReader() = default;
    virtual qint64 read(char *buffer, qint64 length) = 0;
};

template <typename Source>
class ReaderAdapter : public ProcessingStrategyReader
{
public:
    explicit ReaderAdapter(Source &source) : source(source) {}
    qint64 read(char *buffer, qint64 length) override { return source.read(buffer, length); }

private:
    Source &source;
};

// Turns input bytes into output blocks: a plain copy or a decryption.
class ProcessingStrategy
{
public:
    virtual ~ProcessingStrategy() = default;
    // Places up to blockSize() output bytes at the start of buffer; -1 on failure.
    virtual qint64 process(ProcessingStrategyReader &reader, qint64 &remaining, char *buffer) = 0;
    virtual qint64 blockSize() = 0;
};

class ReadingStrategy : public ProcessingStrategy
{
public:
    qint64 process(ProcessingStrategyReader &reader, qint64 &remaining, char *buffer) override;
    qint64 blockSize() override { return blockSizeBytes; }

private:
    qint64 blockSizeBytes = 65536;
};
