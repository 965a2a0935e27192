#pragma once
// Where the kiosk queues its events (start, stop, button presses, errors) for
// upload to the back office. The main form holds one once the event log runs;
// until then events have nowhere to go and are dropped.

#include <QString>

class IEventSink {
 public:
  virtual ~IEventSink() = default;
  virtual void add(int event_id, const QString& descr) = 0;
  // A payment's trace on the disk before its money is asked (TLogThread);
  // a sink that keeps none returns 0.
  virtual quint64 paymentBegun(const QString& method, double roubles) {
    (void)method;
    (void)roubles;
    return 0;
  }
  virtual void paymentEnded(quint64 id) { (void)id; }
};

// A payment's trace for the scope of the payment's own thread, begun before
// the money is asked: it ends with the scope unless paid() said the sale's
// record ends it.
class TPaymentTrace {
 public:
  TPaymentTrace(IEventSink* sink, const QString& method, double roubles)
      : sink_(sink), id_(sink ? sink->paymentBegun(method, roubles) : 0) {}
  ~TPaymentTrace() {
    if (id_ != 0) sink_->paymentEnded(id_);
  }
  TPaymentTrace(const TPaymentTrace&) = delete;
  TPaymentTrace& operator=(const TPaymentTrace&) = delete;
  void paid() { id_ = 0; }

 private:
  IEventSink* const sink_;
  quint64 id_;
};
