// Timed driver for events with very long texts and a reminder: one event whose Status holds N MB is
// created (its reminder computed) and listed through the "GetEventList" JSON function, against the
// raw floor: the event's JSON form written once, which any creation and listing of it pays. The
// time per MB must not grow with the size.
//
//   event_text_bench [largest size in MB]     (default 20)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "CalendarBenchSupport.h"
#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarJsonFuncs.h"
#include "calendar/CalendarRecords.h"
#include "calendar/IcalSupport.h"
#include "json_interface.pb.h"
#include "runtime/UserPath.h"

namespace {

using calbench::bestOf;

constexpr std::int64_t kStart = 1898816400;  // 2030-03-04 09:00 in Shanghai

EventRecord eventWithStatus(std::size_t megabytes) {
  EventRecord event;
  event.Uid = "long-status-" + std::to_string(megabytes) + "@bench";
  event.Summary = "long status";
  event.CalendarId = 1;
  event.DTStart = kStart;
  event.DTEnd = kStart + 3600;
  event.Status = "STATUS:" + std::string(megabytes * 1024 * 1024, 'x');
  event.HasAlarm = 1;
  event.Alarm.Trigger = "TRIGGER:-PT15M";
  event.Alarm.ActionType = "ACTION:DISPLAY";
  return event;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const std::string stage = calbench::stageDir();
  calendar::ensureIcalReady(stage);
  const std::string work =
      std::filesystem::temp_directory_path() / ("event_text_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  assign_user_path(work);
  ::setenv("LOCAL_TIME_ZONE_ID", "Asia/Shanghai", 1);
  CCalendarMgr& manager = *CCalendarMgr::getInstance();

  GRPC::json_input_parameter request;
  request.set_func_name("GetEventList");
  request.set_json_param("{\"end\":" + std::to_string(kStart + 60) + ",\"start\":" + std::to_string(kStart - 60) +
                         ",\"CalendarID\":0}");
  int failures = 0;
  double firstPerMb = 0;
  for (std::size_t megabytes = 1; megabytes <= largest; megabytes = megabytes < 4 ? megabytes * 2 : megabytes + 8) {
    const EventRecord model = eventWithStatus(megabytes);
    std::size_t floorBytes = 0;
    const double floorMs = bestOf(3, [&] { floorBytes = calendar::dumpJson(nlohmann::json(model)).size(); });
    std::size_t answerBytes = 0;
    const double createListMs = bestOf(2, [&] {
      EventRecord event = model;
      if (manager.CreateVEvent(event) != 0) ++failures;
      GRPC::json_result response;
      calendarJsonFuncs().front().handler(nullptr, &request, &response);
      answerBytes = response.json().size();
      if (manager.store().DeleteVEvent(event.Id) != 0) ++failures;
    });
    const double perMb = createListMs / static_cast<double>(megabytes);
    if (firstPerMb == 0) firstPerMb = perMb;
    std::printf("Status of %2zu MB: create + list %8.1f ms (%.1f ms/MB, %.2fx the 1 MB rate), raw floor %6.1f ms, "
                "ratio %.1fx, %zu bytes listed\n",
                megabytes, createListMs, perMb, perMb / firstPerMb, floorMs, createListMs / floorMs, answerBytes);
    if (answerBytes < floorBytes) ++failures;
  }
  manager.timer()->Stop();  // its threads use the folder removed next
  std::filesystem::remove_all(work);
  return failures == 0 ? 0 : 1;
}
