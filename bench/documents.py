"""The three real documents of the benchmark, made here from a fixed seed
(the same on every run and every machine, nothing read or fetched), each
in the shape of a kind of document that JSON writers are commonly timed on:

- `geography()`: a feature collection of polygons, about 111 thousand
  [longitude, latitude] pairs of floats in two-element lists, about 2.2 MB
  of JSON text (`json.dumps`'s);
- `catalogue()`: an events catalogue of about 1.7 MB: many small objects
  of short keys and ints (ids, prices, times in ms), a few short names
  and many empty lists and nulls;
- `tweets()`: about 630 KB of timeline records: nested users, entities and
  metadata, texts in Japanese and Chinese with line breaks, quotes and
  emoji, ids past 2**53 beside their strings, booleans and nulls.

    python bench/documents.py     # prints each one's size and shape
"""

import json
import random

SEED = 20260104


def json_size(value):
    return len(json.dumps(value, ensure_ascii=False).encode("utf8"))


def geography(pairs=111_000):
    """Polygons of closed rings of [longitude, latitude] pairs walking a
    coast: floats of three to five decimals (one in sixteen or so at full precision), as a
    surveyed outline gives them."""
    rng = random.Random(SEED)
    features = []
    left = pairs
    while left > 0:
        rings = []
        for _ in range(rng.randint(1, 3)):
            count = min(left, rng.randint(40, 2000))
            if count < 4:
                count = left
            lon, lat = rng.uniform(-95.0, -52.0), rng.uniform(41.0, 83.0)
            ring = []
            for _ in range(count - 1):
                lon += rng.uniform(-0.01, 0.01)
                lat += rng.uniform(-0.01, 0.01)
                digits = 17 if rng.random() < 0.06 else rng.choice((3, 3, 4, 4, 4, 5))
                ring.append([round(lon, digits), round(lat, digits)])
            ring.append(list(ring[0]))
            rings.append(ring)
            left -= count
            if left <= 0:
                break
        features.append({"type": "Feature", "properties": {"name": "Canada"},
                         "geometry": {"type": "Polygon", "coordinates": rings}})
    return {"type": "FeatureCollection", "features": features}


def catalogue(events=1_800):
    """Events with their topics, areas and prices, and the tables that name
    them: ints and short keys for the most part."""
    rng = random.Random(SEED + 1)
    topics = {str(100000 + i): "Topic %d" % i for i in range(60)}
    areas = {str(200000 + i): "Area %d" % i for i in range(40)}
    seat_categories = {str(300000 + i): "Category %d" % i for i in range(30)}
    performances = []
    events_table = {}
    for n in range(events):
        event_id = 138586341 + n * 7
        events_table[str(event_id)] = {
            "description": None, "id": event_id, "logo": None if n % 3 else "/images/UE%04d.jpg" % n,
            "name": "Event %d" % n, "subTopicIds": rng.sample(range(337184262, 337184300), rng.randint(1, 4)),
            "subjectCode": None, "subtitle": None, "topicIds": rng.sample(range(107888604, 107888640), 2)}
        start = 1372615200000 + n * 86400000
        performances.append({
            "eventId": event_id, "id": 339887544 + n, "logo": None, "name": None,
            "prices": [{"amount": rng.choice((28500, 39500, 52500, 66500, 90250)),
                        "audienceSubCategoryId": 337100890, "seatCategoryId": 338937295 + k}
                       for k in range(rng.randint(1, 4))],
            "seatCategories": [{"areas": [{"areaId": 205705993 + a, "blockIds": []}
                                          for a in range(rng.randint(1, 6))],
                                "seatCategoryId": 338937295 + k} for k in range(rng.randint(1, 3))],
            "seatMapImage": None, "start": start, "venueCode": "PLEYEL_PLEYEL"})
    return {"areaNames": areas, "audienceSubCategoryNames": {"337100890": "Adulte"}, "blockNames": {},
            "events": events_table, "performances": performances, "seatCategoryNames": seat_categories,
            "subTopicNames": {"337184262": "Musique amplifiée", "337184263": "Rock"}, "subjectNames": {},
            "topicNames": topics, "topicSubTopics": {t: [337184262 + i] for i, t in enumerate(topics)},
            "venueNames": {"PLEYEL_PLEYEL": "Salle Pleyel"}}


JAPANESE = ("今日は", "東京", "の天気", "は晴れ", "です", "。", "明日", "も", "よろしく", "お願いします", "！",
            "新しい", "動画", "を", "公開", "しました", "ありがとう", "ございます", "ラーメン", "食べたい")
CHINESE = ("我们", "今天", "去", "北京", "看", "朋友", "，", "很", "高兴", "。", "天气", "不错")
ASCII_WORDS = ("RT", "@user", "#t_co_abc_short", "#news", "ok", "lol", "2013", "the", "and", "great")


def tweet_text(rng):
    words = JAPANESE if rng.random() < 0.7 else CHINESE
    parts = [rng.choice(words + ASCII_WORDS) for _ in range(rng.randint(6, 30))]
    text = "".join(parts)
    if rng.random() < 0.3:
        text += "\n" + "".join(rng.choice(words) for _ in range(rng.randint(2, 8)))
    if rng.random() < 0.15:
        text = '"%s" ' % text + "\U0001F600"
    return text


def tweets(count=300):
    """Timeline records: each a status with its user, entities and
    metadata, some quoting another status whole."""
    rng = random.Random(SEED + 2)

    def user(n):
        return {
            "id": 1186275104 + n, "id_str": str(1186275104 + n), "name": "".join(rng.sample(JAPANESE, 2)),
            "screen_name": "user_%d" % n, "location": rng.choice(("", "東京", "大阪", "北京")),
            "description": tweet_text(rng), "url": None,
            "entities": {"description": {"urls": []}}, "protected": False,
            "followers_count": rng.randint(0, 5000), "friends_count": rng.randint(0, 2000),
            "listed_count": rng.randint(0, 50), "created_at": "Sun Aug 31 00:29:15 +0000 2014",
            "favourites_count": rng.randint(0, 9000), "utc_offset": None, "time_zone": None,
            "geo_enabled": False, "verified": False, "statuses_count": rng.randint(0, 90000), "lang": "ja",
            "profile_background_color": "C0DEED", "profile_image_url": "images/profile/picture/%d.jpeg" % n,
            "profile_use_background_image": True, "default_profile": n % 2 == 0, "following": False,
            "follow_request_sent": False, "notifications": False}

    def status(n, depth=0):
        value = {
            "metadata": {"result_type": "recent", "iso_language_code": "ja"},
            "created_at": "Sun Aug 31 00:29:%02d +0000 2014" % (n % 60),
            "id": 505874924095815681 + n, "id_str": str(505874924095815681 + n), "text": tweet_text(rng),
            "source": '<a href="app/client/download/phone/releases" rel="nofollow">Twitter for iPhone</a>',
            "truncated": False, "in_reply_to_status_id": None, "in_reply_to_user_id": None,
            "user": user(n), "geo": None, "coordinates": None, "place": None, "contributors": None,
            "retweet_count": rng.randint(0, 100), "favorite_count": rng.randint(0, 100),
            "entities": {"hashtags": [], "symbols": [], "urls": [],
                         "user_mentions": [{"screen_name": "user_%d" % (n + 1), "name": "名前", "id": 1186275105 + n,
                                            "id_str": str(1186275105 + n), "indices": [3, 12]}]},
            "favorited": False, "retweeted": False, "lang": "ja"}
        if depth == 0 and rng.random() < 0.25:
            value["retweeted_status"] = status(n + 10000, 1)
        return value

    return {"statuses": [status(n) for n in range(count)],
            "search_metadata": {"completed_in": 0.087, "max_id": 505874924095815681, "query": "%E4%B8%80",
                                "count": count, "since_id": 0}}


DOCUMENTS = [("geography", geography), ("catalogue", catalogue), ("tweets", tweets)]


if __name__ == "__main__":
    for name, make in DOCUMENTS:
        value = make()
        print("%s: %d bytes of JSON text" % (name, json_size(value)))
