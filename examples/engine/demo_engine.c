/*
 * A demonstration engine: a sample, not the product's engine. It shows
 * what an engine does with the conversion services, and nothing more:
 *
 *   callMethod("barChart", title, labels, values) -> SVG text of a bar chart
 *   callMethod("summary", values)                 -> [count, min, max, mean, sum]
 *   callMethod("overlaps")                        -> how often calls overlapped:
 *                                                    another thread entering, or
 *                                                    a call leaving out of order
 *
 * Like any engine it is built apart from the extension, against the engine
 * writer's header (nolvex_engine.h), and follows its rules: nothing that
 * needs releasing is held across a to-Ruby service, and engine-wide state is
 * settled before one is called.
 */
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nolvex_engine.h"

typedef NolvexCallbackTable Services;
typedef NolvexValue Value;

/* What a call answers with. Operations only fill it in; runMethod hands it
 * to a to-Ruby service as its very last act, once the call has left the
 * engine's bookkeeping and released what it read, because that service may
 * leave without returning. */
typedef struct {
    enum { replyInt, replyBytes, replyDoubles } kind;
    int32_t number;
    char* bytes; /* the engine's, until released after the service */
    int32_t length;
    double figures[5];
} Reply;

static int32_t fail(char* message, const char* text) {
    snprintf(message, NOLVEX_MESSAGE_SIZE, "%s", text);
    return NOLVEX_FAILURE;
}

/* A growing text buffer for the SVG. */
typedef struct {
    char* data;
    size_t length, capacity;
} Text;

static void append(Text* t, const char* format, ...) {
    for (;;) {
        va_list args;
        va_start(args, format);
        size_t room = t->capacity - t->length;
        int n = vsnprintf(t->data ? t->data + t->length : NULL, t->data ? room : 0, format, args);
        va_end(args);
        if (n >= 0 && t->data && (size_t)n < room) {
            t->length += (size_t)n;
            return;
        }
        t->capacity = 2 * t->capacity + (size_t)(n > 0 ? n : 0) + 256;
        t->data = realloc(t->data, t->capacity);
    }
}

/* Labels and titles are the caller's text: escaped, never markup. */
static void appendEscaped(Text* t, const char* s) {
    for (; *s; ++s) {
        switch (*s) {
            case '&': append(t, "&amp;"); break;
            case '<': append(t, "&lt;"); break;
            case '>': append(t, "&gt;"); break;
            case '"': append(t, "&quot;"); break;
            default: append(t, "%c", *s);
        }
    }
}

/* A round step for about five ticks up to max. */
static double tickStep(double max) {
    double raw = max / 5.0;
    double magnitude = pow(10.0, floor(log10(raw)));
    double steps[] = {1, 2, 2.5, 5, 10};
    for (int i = 0; i < 5; ++i) {
        if (raw <= steps[i] * magnitude) return steps[i] * magnitude;
    }
    return 10 * magnitude;
}

static void drawChart(Text* svg, const char* title, char** labels, const double* values, int32_t n) {
    const double width = 720, height = 440, left = 70, right = 20, top = 60, bottom = 70;
    const double plotWidth = width - left - right, plotHeight = height - top - bottom;
    double max = 0;
    for (int32_t i = 0; i < n; ++i) max = values[i] > max ? values[i] : max;
    if (max <= 0) max = 1;
    double step = tickStep(max);
    double axisMax = ceil(max / step) * step;

    append(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" viewBox=\"0 0 %g %g\" "
                "font-family=\"sans-serif\">\n", width, height, width, height);
    append(svg, "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n");
    append(svg, "<text x=\"%g\" y=\"34\" font-size=\"22\" text-anchor=\"middle\" fill=\"#222\">", width / 2);
    appendEscaped(svg, title);
    append(svg, "</text>\n");
    for (double tick = 0; tick <= axisMax + step / 2; tick += step) {
        double y = top + plotHeight - tick / axisMax * plotHeight;
        append(svg, "<line x1=\"%g\" y1=\"%.1f\" x2=\"%g\" y2=\"%.1f\" stroke=\"#e3e3e3\"/>\n", left, y, width - right, y);
        append(svg, "<text x=\"%g\" y=\"%.1f\" font-size=\"12\" text-anchor=\"end\" fill=\"#555\">%g</text>\n",
               left - 8, y + 4, tick);
    }
    double slot = n > 0 ? plotWidth / n : plotWidth;
    for (int32_t i = 0; i < n; ++i) {
        double v = values[i] > 0 ? values[i] : 0;
        double h = v / axisMax * plotHeight;
        double x = left + i * slot + slot * 0.15;
        append(svg, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#3b7dd8\"/>\n", x,
               top + plotHeight - h, slot * 0.7, h);
        append(svg, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\" text-anchor=\"middle\" fill=\"#222\">%g</text>\n",
               x + slot * 0.35, top + plotHeight - h - 6, values[i]);
        append(svg, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"13\" text-anchor=\"middle\" fill=\"#333\">",
               x + slot * 0.35, top + plotHeight + 20);
        appendEscaped(svg, labels[i]);
        append(svg, "</text>\n");
    }
    append(svg, "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"#333\" stroke-width=\"1.5\"/>\n", left, top,
           left, top + plotHeight);
    append(svg, "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"#333\" stroke-width=\"1.5\"/>\n", left,
           top + plotHeight, width - right, top + plotHeight);
    append(svg, "</svg>\n");
}

static int32_t barChart(const Services* s, int32_t argc, Value* argv, Reply* reply, char* message) {
    if (argc != 4) return fail(message, "barChart takes a title, an Array of labels and an Array of values");
    char* title = NULL;
    char** labels = NULL;
    double* values = NULL;
    int32_t labelCount = 0, valueCount = 0;
    int32_t ok = NOLVEX_FAILURE;
    if (!s->toText(argv[1], &title)) {
        fail(message, "barChart: the title (argument 1) cannot be read as text");
    } else if (!s->toTextArray(argv[2], &labels, &labelCount)) {
        fail(message, "barChart: the labels (argument 2) must be an Array whose elements convert to text");
    } else if (!s->toDoubleArray(argv[3], &values, &valueCount)) {
        fail(message, "barChart: the values (argument 3) must be an Array of numbers");
    } else if (labelCount != valueCount) {
        snprintf(message, NOLVEX_MESSAGE_SIZE, "barChart: %d labels but %d values", labelCount, valueCount);
    } else {
        Text svg = {NULL, 0, 0};
        drawChart(&svg, title, labels, values, valueCount);
        reply->kind = replyBytes;
        reply->bytes = svg.data;
        reply->length = (int32_t)svg.length;
        ok = NOLVEX_SUCCESS;
    }
    s->freeText(title);
    s->freeTextArray(labels, labelCount);
    s->freeDoubleArray(values);
    return ok;
}

static int32_t summary(const Services* s, int32_t argc, Value* argv, Reply* reply, char* message) {
    double* values = NULL;
    int32_t n = 0;
    if (argc != 2 || !s->toDoubleArray(argv[1], &values, &n)) {
        return fail(message, "summary takes an Array of numbers");
    }
    double* figures = reply->figures;
    figures[0] = n;
    figures[1] = figures[2] = n ? values[0] : 0;
    figures[3] = figures[4] = 0;
    for (int32_t i = 0; i < n; ++i) {
        figures[1] = values[i] < figures[1] ? values[i] : figures[1];
        figures[2] = values[i] > figures[2] ? values[i] : figures[2];
        figures[4] += values[i];
    }
    figures[3] = n ? figures[4] / n : 0;
    s->freeDoubleArray(values);
    reply->kind = replyDoubles;
    return NOLVEX_SUCCESS;
}

/* Like the product's, this engine keeps engine-wide state and must be
 * entered by one call at a time; a conversion may call back in, which nests
 * a call inside the current one. It counts every breach, so a server under
 * load can show there was none. Active calls form a stack: a nested call
 * must leave before the call it nests in. Two kinds of breach are counted:
 * an entry from another thread while a call is inside, and a call that
 * leaves while one that entered after it is still inside (two fibers of one
 * thread interleaving in the engine). A breach by another thread usually
 * counts twice, once at each. */
typedef struct {
    uint64_t id;
    pthread_t thread;
} ActiveCall;

static ActiveCall* active;
static size_t activeCount, activeCapacity;
static uint64_t lastCallId;
static int32_t overlaps;

/* Returns the call's id, or 0 if it could not be recorded (no memory). */
static uint64_t enterCall(void) {
    pthread_t self = pthread_self();
    for (size_t i = 0; i < activeCount; ++i) {
        if (!pthread_equal(active[i].thread, self)) {
            ++overlaps;
            break;
        }
    }
    if (activeCount == activeCapacity) {
        size_t capacity = activeCapacity ? 2 * activeCapacity : 16;
        ActiveCall* grown = realloc(active, capacity * sizeof *grown);
        if (!grown) return 0;
        active = grown;
        activeCapacity = capacity;
    }
    active[activeCount].id = ++lastCallId;
    active[activeCount].thread = self;
    ++activeCount;
    return lastCallId;
}

static void leaveCall(uint64_t id) {
    if (id == 0) return;
    size_t i = activeCount;
    while (i > 0 && active[i - 1].id != id) --i;
    if (i == 0) return;
    if (i != activeCount) ++overlaps;
    memmove(&active[i - 1], &active[i], (activeCount - i) * sizeof *active);
    --activeCount;
}

/* A reply's bytes while a to-Ruby service reads them: engine-wide, so that
 * were the service to leave without returning, the next reply of bytes (or
 * the process's end) still finds and releases them. */
static char* parkedBytes;

static void releaseParked(void) {
    free(parkedBytes);
    parkedBytes = NULL;
}

/* Nothing outlives the process, but a checker should not see it as lost. */
__attribute__((destructor)) static void releaseEngineState(void) {
    releaseParked();
    free(active);
    active = NULL;
    activeCount = activeCapacity = 0;
}

static int32_t dispatch(const Services* s, int32_t argc, Value* argv, Reply* reply, char* message) {
    char* op = NULL;
    if (argc < 1 || !s->toText(argv[0], &op)) return fail(message, "demo engine: name an operation");
    int32_t ok;
    if (strcmp(op, "barChart") == 0) {
        ok = barChart(s, argc, argv, reply, message);
    } else if (strcmp(op, "summary") == 0) {
        ok = summary(s, argc, argv, reply, message);
    } else if (strcmp(op, "overlaps") == 0) {
        reply->kind = replyInt;
        reply->number = overlaps;
        ok = NOLVEX_SUCCESS;
    } else {
        ok = fail(message, "demo engine: unknown operation (try barChart, summary or overlaps)");
    }
    s->freeText(op);
    return ok;
}

NOLVEX_EXPORT int32_t runMethod(const Services* s, int32_t argc, Value* argv, Value* result, char* message) {
    uint64_t id = enterCall();
    Reply reply = {replyInt, 0, NULL, 0, {0}};
    int32_t ok = dispatch(s, argc, argv, &reply, message);
    leaveCall(id);
    if (!ok) return NOLVEX_FAILURE;
    switch (reply.kind) {
        case replyInt:
            return s->fromInt(reply.number, result);
        case replyDoubles:
            return s->fromDoubleArray(reply.figures, 5, result);
        case replyBytes:
            /* Bytes are parked only while their to-Ruby service runs, which
             * runs no Ruby code and so no call: anything parked before was
             * left by a call that service ended without returning (perhaps
             * one nested in a conversion of this call). */
            releaseParked();
            parkedBytes = reply.bytes;
            ok = s->fromBytes(reply.bytes, reply.length, result);
            releaseParked();
            return ok;
    }
    return NOLVEX_FAILURE;
}
