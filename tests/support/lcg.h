#pragma once

#include <QtGlobal>

// A small linear congruential generator: deterministic samples, the same on
// every run and every machine.
class Lcg
{
public:
    explicit Lcg(quint64 seed) : state(seed) {}
    quint32 next()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return quint32(state >> 33);
    }
    qint64 below(qint64 bound) { return bound <= 0 ? 0 : qint64(next()) % bound; }

private:
    quint64 state;
};
